#include "sim/clock_table.h"

namespace sim {

namespace {

// The forms the tables tell apart.
struct Form {
    bool mem = false;        // an explicit memory operand
    bool mem_dest = false;   // ... that is written (the first operand)
    bool imm = false;        // an immediate operand
    bool dword = false;      // 32-bit operand size
    bool base_index = false;  // the memory operand uses a base and an index
    bool rep = false;
};

Form form_of(const cs_insn& insn)
{
    Form f;
    const cs_x86& x = insn.detail->x86;
    for (uint8_t i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type == X86_OP_MEM) {
            f.mem = true;
            f.mem_dest = f.mem_dest || i == 0;
            f.base_index = op.mem.base != X86_REG_INVALID && op.mem.index != X86_REG_INVALID;
            if (op.size == 4)
                f.dword = true;
        } else if (op.type == X86_OP_IMM) {
            f.imm = true;
        } else if (op.type == X86_OP_REG && op.size == 4) {
            f.dword = true;
        }
    }
    f.rep = x.prefix[0] == X86_PREFIX_REP || x.prefix[0] == X86_PREFIX_REPNE;
    return f;
}

// A taken jump's "+m".
constexpr uint16_t M = 2;

InstructionClocks c(uint16_t i386, uint16_t i486, uint8_t dwords = 0)
{
    return InstructionClocks{i386, i486, dwords, 0, 0};
}

InstructionClocks branch(uint16_t not_taken_i386, uint16_t taken_i386, uint16_t not_taken_i486, uint16_t taken_i486)
{
    return InstructionClocks{not_taken_i386, not_taken_i486, 0, static_cast<uint8_t>(taken_i386 - not_taken_i386),
                             static_cast<uint8_t>(taken_i486 - not_taken_i486)};
}

// Register, memory source, memory destination, immediate to register,
// immediate to memory: the five forms of the two-operand ALU group.
InstructionClocks alu(const Form& f, bool compare)
{
    const uint8_t d = f.mem && f.dword ? 1 : 0;
    if (!f.mem)
        return c(2, 1);
    if (f.mem_dest)
        return compare ? c(5, 2, d) : c(7, 3, static_cast<uint8_t>(2 * d));
    return c(6, 2, d);
}

InstructionClocks stack_push(const Form& f, bool segment)
{
    if (segment)
        return c(2, 3);
    if (f.mem)
        return c(5, 4, f.dword ? 2 : 0);
    return c(2, 1, f.dword ? 1 : 0);
}

bool is_segment_register(const cs_x86_op& op)
{
    switch (op.reg) {
    case X86_REG_CS:
    case X86_REG_DS:
    case X86_REG_ES:
    case X86_REG_FS:
    case X86_REG_GS:
    case X86_REG_SS:
        return true;
    default:
        return false;
    }
}

InstructionClocks estimate(const cs_insn& insn)
{
    const Form f = form_of(insn);
    const cs_x86& x = insn.detail->x86;
    const uint8_t d = f.dword ? 1 : 0;
    switch (insn.id) {
    case X86_INS_MOV: {
        const bool seg_dest = x.op_count > 0 && x.operands[0].type == X86_OP_REG && is_segment_register(x.operands[0]);
        const bool seg_src = x.op_count > 1 && x.operands[1].type == X86_OP_REG && is_segment_register(x.operands[1]);
        if (seg_dest)
            return f.mem ? c(5, 3) : c(2, 3);
        if (seg_src)
            return c(2, 3);
        if (!f.mem)
            return c(2, 1);
        return f.mem_dest ? c(2, 1, d) : c(4, 1, d);
    }
    case X86_INS_MOVZX:
    case X86_INS_MOVSX:
        return f.mem ? c(6, 3) : c(3, 3);
    case X86_INS_LEA:
        return c(2, 1);
    case X86_INS_XCHG:
        return f.mem ? c(5, 5, static_cast<uint8_t>(2 * d)) : c(3, 3);
    case X86_INS_XLATB:
        return c(5, 4);

    case X86_INS_ADD:
    case X86_INS_ADC:
    case X86_INS_SUB:
    case X86_INS_SBB:
    case X86_INS_AND:
    case X86_INS_OR:
    case X86_INS_XOR:
        return alu(f, false);
    case X86_INS_CMP:
    case X86_INS_TEST:
        return alu(f, true);
    case X86_INS_INC:
    case X86_INS_DEC:
    case X86_INS_NEG:
    case X86_INS_NOT:
        return f.mem ? c(6, 3, static_cast<uint8_t>(2 * d)) : c(2, 1);
    case X86_INS_SHL:
    case X86_INS_SAL:
    case X86_INS_SHR:
    case X86_INS_SAR:
    case X86_INS_ROL:
    case X86_INS_ROR:
        return f.mem ? c(7, 4, static_cast<uint8_t>(2 * d)) : c(3, 2);
    case X86_INS_RCL:
    case X86_INS_RCR:
        return f.mem ? c(10, 9, static_cast<uint8_t>(2 * d)) : c(9, 8);
    case X86_INS_SHLD:
    case X86_INS_SHRD:
        return f.mem ? c(7, 3, static_cast<uint8_t>(2 * d)) : c(3, 2);
    case X86_INS_MUL:
    case X86_INS_IMUL:
        return f.dword ? c(24, 28, d) : c(17, 20);
    case X86_INS_DIV:
        return f.dword ? c(38, 40, d) : c(22, 24);
    case X86_INS_IDIV:
        return f.dword ? c(43, 43, d) : c(27, 27);
    case X86_INS_CBW:
    case X86_INS_CWDE:
        return c(3, 3);
    case X86_INS_CWD:
    case X86_INS_CDQ:
        return c(2, 3);
    case X86_INS_SETE: case X86_INS_SETNE: case X86_INS_SETA: case X86_INS_SETAE:
    case X86_INS_SETB: case X86_INS_SETBE: case X86_INS_SETG: case X86_INS_SETGE:
    case X86_INS_SETL: case X86_INS_SETLE: case X86_INS_SETS: case X86_INS_SETNS:
    case X86_INS_SETO: case X86_INS_SETNO: case X86_INS_SETP: case X86_INS_SETNP:
        return f.mem ? c(5, 3) : c(4, 4);
    case X86_INS_BT:
        return f.mem ? c(12, 8) : c(3, 3);
    case X86_INS_BTS:
    case X86_INS_BTR:
    case X86_INS_BTC:
        return f.mem ? c(13, 13) : c(6, 6);
    case X86_INS_BSF:
    case X86_INS_BSR:
        return c(20, 10);

    case X86_INS_PUSH: {
        const bool seg = x.op_count > 0 && x.operands[0].type == X86_OP_REG && is_segment_register(x.operands[0]);
        return stack_push(f, seg);
    }
    case X86_INS_POP: {
        const bool seg = x.op_count > 0 && x.operands[0].type == X86_OP_REG && is_segment_register(x.operands[0]);
        if (seg)
            return c(7, 3);
        return f.mem ? c(5, 6, static_cast<uint8_t>(2 * d)) : c(4, 1, d);
    }
    case X86_INS_PUSHAW:
        return c(18, 11);
    case X86_INS_PUSHAL:
        return c(18, 11, 8);
    case X86_INS_POPAW:
        return c(24, 9);
    case X86_INS_POPAL:
        return c(24, 9, 8);
    case X86_INS_PUSHF:
        return c(4, 4);
    case X86_INS_PUSHFD:
        return c(4, 4, 1);
    case X86_INS_POPF:
        return c(5, 9);
    case X86_INS_POPFD:
        return c(5, 9, 1);
    case X86_INS_LAHF:
        return c(2, 3);
    case X86_INS_SAHF:
        return c(3, 2);

    case X86_INS_LDS:
    case X86_INS_LES:
    case X86_INS_LFS:
    case X86_INS_LGS:
    case X86_INS_LSS:
        return c(7, 6, d);

    case X86_INS_JMP:
        return f.mem ? c(10 + M, 5) : c(7 + M, 3);
    case X86_INS_LJMP:
        return f.mem ? c(22 + M, 13) : c(12 + M, 13);
    case X86_INS_CALL:
        return f.mem ? c(10 + M, 5, d) : c(7 + M, 3, d);
    case X86_INS_LCALL:
        return f.mem ? c(22 + M, 17) : c(17 + M, 18);
    case X86_INS_RET:
        return c(10 + M, 5, d);
    case X86_INS_RETF:
        return c(18 + M, 13);
    case X86_INS_JAE: case X86_INS_JA: case X86_INS_JBE: case X86_INS_JB:
    case X86_INS_JE: case X86_INS_JGE: case X86_INS_JG: case X86_INS_JLE:
    case X86_INS_JL: case X86_INS_JNE: case X86_INS_JNO: case X86_INS_JNP:
    case X86_INS_JNS: case X86_INS_JO: case X86_INS_JP: case X86_INS_JS:
        return branch(3, 7 + M, 1, 3);
    case X86_INS_JCXZ:
    case X86_INS_JECXZ:
        return branch(5, 9 + M, 5, 8);
    case X86_INS_LOOP:
    case X86_INS_LOOPE:
    case X86_INS_LOOPNE:
        return branch(11, 11 + M, 6, 7);
    case X86_INS_INT:
        return c(37, 30);
    case X86_INS_INT3:
        return c(33, 26);
    case X86_INS_INTO:
        return c(35, 28);
    case X86_INS_IRET:
        return c(22, 15);
    case X86_INS_IRETD:
        return c(22, 15, 3);
    case X86_INS_ENTER:
        return c(10, 14);
    case X86_INS_LEAVE:
        return c(4, 5, d);

    case X86_INS_IN:
        return f.imm ? c(12, 14) : c(13, 14);
    case X86_INS_OUT:
        return f.imm ? c(10, 16) : c(11, 16);
    case X86_INS_CLI:
    case X86_INS_STI:
        return c(3, 5);
    case X86_INS_CLC:
    case X86_INS_STC:
    case X86_INS_CMC:
    case X86_INS_CLD:
    case X86_INS_STD:
        return c(2, 2);
    case X86_INS_NOP:
        return c(3, 1);
    case X86_INS_HLT:
        return c(5, 4);
    case X86_INS_SMSW:
        return f.mem ? c(3, 3) : c(10, 2);

    // String instructions: a REP prefix makes the processor come back to
    // the instruction for every element, so these are the per-element
    // counts of the repeated forms (the setup is left out).
    case X86_INS_MOVSB: case X86_INS_MOVSW: case X86_INS_MOVSD:
        return f.rep ? c(4, 3, d) : c(7, 7, d);
    case X86_INS_STOSB: case X86_INS_STOSW: case X86_INS_STOSD:
        return f.rep ? c(5, 4, d) : c(4, 5, d);
    case X86_INS_LODSB: case X86_INS_LODSW: case X86_INS_LODSD:
        return f.rep ? c(6, 4, d) : c(5, 5, d);
    case X86_INS_CMPSB: case X86_INS_CMPSW: case X86_INS_CMPSD:
        return f.rep ? c(9, 7, d) : c(10, 8, d);
    case X86_INS_SCASB: case X86_INS_SCASW: case X86_INS_SCASD:
        return f.rep ? c(8, 5, d) : c(7, 6, d);
    default:
        // Anything else the program might run: an ordinary register
        // instruction's cost, and a memory operand's on top.
        return f.mem ? c(6, 3, d) : c(3, 2);
    }
}

}  // namespace

InstructionClocks instruction_clocks(const cs_insn& insn)
{
    InstructionClocks clocks = estimate(insn);
    if (form_of(insn).base_index)
        ++clocks.i386;
    return clocks;
}

const char* cpu_model_name(CpuModel model)
{
    switch (model) {
    case CpuModel::i386sx: return "386sx";
    case CpuModel::i386dx: return "386dx";
    case CpuModel::i486: return "486";
    }
    return "?";
}

}  // namespace sim
