/*
 * Turns a Capstone-decoded 16-bit x86 instruction into clock counts for each processor model, the
 * oldest instruction set that has it, and a plan for the 8088/8086 bus unit. instruction_clocks
 * classifies the operands with form_of, then picks a Row of five per-instruction-set counts with
 * row_of, which uses the alu, compare, shift and string helpers. derive spreads those columns over
 * the seven models: it adds the 8086 effective-address time, a bus-bound minimum for the 8088 and
 * 8086, and the 386SX's extra dword cycles. bus_plan and a later raise of needs finish the result.
 * Every step reads insn.detail, so details must be on.
 */
#include "sim/clock_table.h"

#include <algorithm>
#include <cstring>

#include "sim/bus_unit.h"

namespace sim {

namespace {

// Not in this instruction set.
constexpr uint16_t NA = 0xFFFF;
// A taken jump's "+m" on the 80286 and the 386.
constexpr uint16_t M = 2;

// One row of the table: a count per instruction set (8086, 80186, 80286,
// 386, 486, as InstructionSet orders them), what a taken conditional jump
// adds, and the memory transfers the instruction makes.
struct Row {
    // Indexed by InstructionSet; NA marks a set that lacks this form, and derive skips leading NA
    // columns to find needs.
    uint16_t c[INSTRUCTION_SET_COUNT];
    // Holds the extra clocks over the not-taken count, not the taken total. Non-branches keep
    // zeros, and bus_plan reads only column 0 to decide whether the row is conditional.
    uint16_t taken[INSTRUCTION_SET_COUNT] = {};
    uint8_t transfers = 0;  // memory reads and writes, stack and I/O included
    // derive multiplies transfers by this; instruction_clocks replaces 0 with Form::size, so only
    // fixed-width forms (far pointers, flags, PUSHAD) set it.
    uint8_t width = 0;      // bytes a transfer; 0: the operand size
    // Also keeps the row out of REP element timing: derive and bus_plan both need !ea for that.
    bool ea = false;        // the 8086 adds its effective-address time

    // Stack, string and direct-address forms pass false, so the 8086 column gets no address time
    // even when an operand is memory.
    Row& mem(uint8_t n, bool with_ea = true)
    {
        transfers = n;
        ea = with_ea;
        return *this;
    }
    // Leaves ea false, so port transfers never add effective-address time.
    Row& io(uint8_t n)
    {
        transfers = n;
        return *this;
    }
    // Overrides the operand-size width. For example, LDS's two transfers are 2 bytes each,
    // whatever the operand size.
    Row& bytes(uint8_t w)
    {
        width = w;
        return *this;
    }
};

// Builds a row with no taken extra, no transfers, ea false and width 0; the chained mem, io and
// bytes calls add the rest.
Row r(uint16_t i8086, uint16_t i80186, uint16_t i80286, uint16_t i386, uint16_t i486)
{
    return Row{{i8086, i80186, i80286, i386, i486}};
}

// A conditional jump: not taken and taken, per instruction set.
Row branch(const uint16_t (&not_taken)[INSTRUCTION_SET_COUNT], const uint16_t (&taken)[INSTRUCTION_SET_COUNT])
{
    // Value-initialised, so transfers stay 0 and ea false: a jump's counts are charged without
    // memory transfers.
    Row row{};
    for (size_t i = 0; i < INSTRUCTION_SET_COUNT; ++i) {
        row.c[i] = not_taken[i];
        // Stores the difference. For example, not taken {4,4,3,3,1} and taken {16,13,9,9,3} give
        // extras {12,9,6,6,2}. An NA in both columns subtracts to 0, so a set without the jump
        // carries no extra.
        row.taken[i] = static_cast<uint16_t>(taken[i] - not_taken[i]);
    }
    return row;
}

// The forms the tables tell apart.
struct Form {
    bool mem = false;         // an explicit memory operand
    bool mem_dest = false;    // ... that is the first operand
    bool imm = false;         // an immediate operand
    bool seg_dest = false;    // a segment register as first operand
    bool seg_src = false;     // ... as second operand
    bool rep = false;
    uint8_t size = 2;         // operand size in bytes
};

bool is_segment_register(x86_reg reg)
{
    switch (reg) {
    case X86_REG_CS: case X86_REG_DS: case X86_REG_ES: case X86_REG_FS: case X86_REG_GS: case X86_REG_SS:
        return true;
    default:
        return false;
    }
}

// Walks every operand. mem_dest is set only when a memory operand is operand 0, and size is the
// largest register or memory operand; immediates never widen it.
Form form_of(const cs_insn& insn)
{
    Form f;
    const cs_x86& x = insn.detail->x86;
    uint8_t size = 0;
    for (uint8_t i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type == X86_OP_MEM) {
            f.mem = true;
            f.mem_dest = f.mem_dest || i == 0;
            size = std::max(size, op.size);
        } else if (op.type == X86_OP_IMM) {
            f.imm = true;
        } else if (op.type == X86_OP_REG) {
            if (is_segment_register(op.reg)) {
                f.seg_dest = f.seg_dest || i == 0;
                f.seg_src = f.seg_src || i == 1;
            }
            size = std::max(size, op.size);
        }
    }
    // No register or memory operand (a push of an immediate, a near call):
    // the operand size the prefix gives.
    f.size = size != 0 ? size : x.prefix[2] != 0 ? 4 : 2;
    // REPE is encoded as the same byte as REP, so this test covers all three repeat prefixes.
    f.rep = x.prefix[0] == X86_PREFIX_REP || x.prefix[0] == X86_PREFIX_REPNE;
    return f;
}

// Checks only operand 0, which is enough for PUSH and POP of a segment register (PUSH ES, POP DS).
bool has_segment_register_operand(const cs_insn& insn)
{
    const cs_x86& x = insn.detail->x86;
    return x.op_count > 0 && x.operands[0].type == X86_OP_REG && is_segment_register(x.operands[0].reg);
}

// The size of IN's and OUT's accumulator operand (AL, AX or EAX).
uint8_t accumulator_bytes(const cs_insn& insn)
{
    const cs_x86& x = insn.detail->x86;
    for (uint8_t i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type == X86_OP_REG && (op.reg == X86_REG_AL || op.reg == X86_REG_AX || op.reg == X86_REG_EAX))
            return op.size;
    }
    // Falls back to a byte when no accumulator register appears among the operands.
    return 1;
}

// The two-operand ALU group: register, memory source, memory destination,
// immediate to register, immediate to memory.
Row alu(const Form& f)
{
    // Register forms make no transfers. The memory-destination forms make 2 (a read and a write
    // back), and the 8086 adds its address time to, say, ADD [BX],5's 17.
    if (!f.mem)
        return f.imm ? r(4, 4, 3, 2, 1) : r(3, 3, 2, 2, 1);
    // A memory source is only read, so 1 transfer.
    if (!f.mem_dest)
        return r(9, 10, 7, 6, 2).mem(1);
    return f.imm ? r(17, 16, 7, 7, 3).mem(2) : r(16, 10, 7, 7, 3).mem(2);
}

Row compare(const Form& f, bool test)
{
    // test changes only the 8086's immediate counts (5 vs 4 on a register, 11 vs 10 on memory).
    // Every memory form reads once and never writes back.
    if (!f.mem)
        return f.imm ? r(test ? 5 : 4, 4, 3, 2, 1) : r(3, 3, 2, 2, 1);
    if (f.imm)
        return r(test ? 11 : 10, 10, 6, 5, 2).mem(1);
    return f.mem_dest ? r(9, 10, 7, 5, 2).mem(1) : r(9, 10, 6, 6, 2).mem(1);
}

// Shifts and rotates: by 1 (D0-D1), by CL (D2-D3), by an immediate count
// (C0-C1, 80186 and later; the count's bits counted here).
Row shift(const cs_insn& insn, const Form& f, bool through_carry)
{
    // The 386 and 486 counts depend only on carry and memory, not on which of the three count
    // encodings is used.
    const uint8_t opcode = insn.detail->x86.opcode[0];
    const uint16_t c386 = through_carry ? (f.mem ? 10 : 9) : (f.mem ? 7 : 3);
    const uint16_t c486 = through_carry ? (f.mem ? 9 : 8) : (f.mem ? 4 : 2);
    // By-1 forms take fixed counts; the memory form reads and writes, so 2 transfers.
    if (opcode == 0xD0 || opcode == 0xD1)
        return f.mem ? r(15, 15, 7, c386, c486).mem(2) : r(2, 2, 2, c386, c486);
    // The CL count's per-bit cost is left out here and added later through count_in_cl.
    if (opcode == 0xD2 || opcode == 0xD3)
        return f.mem ? r(20, 17, 8, c386, c486).mem(2) : r(8, 5, 5, c386, c486);
    const cs_x86& x = insn.detail->x86;
    // Only the low 5 bits of the count are used. For example, SHL AX,3 gives n=3, so 80186 and
    // 80286 each take 5+3=8; a missing immediate counts as 1.
    const uint16_t n = x.op_count > 1 && x.operands[1].type == X86_OP_IMM
                           ? static_cast<uint16_t>(x.operands[1].imm & 0x1F)
                           : 1;
    // The 8086 column is NA because C0/C1 start with the 80186, so needs becomes i80186.
    return f.mem ? r(NA, 17 + n, 8 + n, c386, c486).mem(2) : r(NA, 5 + n, 5 + n, c386, c486);
}

// Every form calls mem(..., false), so no address time is added. MOVS, CMPS, INS and OUTS make 2
// transfers and STOS, LODS, SCAS 1; rep picks the per-element counts.
Row string(const cs_insn& insn, const Form& f)
{
    // A REP prefix makes the processor come back to the instruction for
    // every element, so the repeated forms count per element (the set-up
    // is left out).
    switch (insn.id) {
    case X86_INS_MOVSB: case X86_INS_MOVSW: case X86_INS_MOVSD:
        return (f.rep ? r(17, 8, 4, 4, 3) : r(18, 14, 5, 7, 7)).mem(2, false);
    case X86_INS_STOSB: case X86_INS_STOSW: case X86_INS_STOSD:
        return (f.rep ? r(10, 9, 3, 5, 4) : r(11, 10, 3, 4, 5)).mem(1, false);
    case X86_INS_LODSB: case X86_INS_LODSW: case X86_INS_LODSD:
        return (f.rep ? r(13, 11, 4, 6, 4) : r(12, 12, 5, 5, 5)).mem(1, false);
    case X86_INS_CMPSB: case X86_INS_CMPSW: case X86_INS_CMPSD:
        return (f.rep ? r(22, 22, 9, 9, 7) : r(22, 22, 8, 10, 8)).mem(2, false);
    case X86_INS_SCASB: case X86_INS_SCASW: case X86_INS_SCASD:
        return (f.rep ? r(15, 15, 8, 8, 5) : r(15, 15, 7, 7, 6)).mem(1, false);
    case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
        return (f.rep ? r(NA, 8, 4, 13, 16) : r(NA, 14, 5, 15, 17)).mem(2, false);
    // row_of reaches here only with string ids, so this arm covers just the OUTS forms.
    default:  // OUTSB, OUTSW, OUTSD
        return (f.rep ? r(NA, 8, 4, 12, 17) : r(NA, 14, 5, 14, 17)).mem(2, false);
    }
}

// Chooses by Capstone id first, then by opcode byte and Form. Ids not listed fall to the default
// 386-only row.
Row row_of(const cs_insn& insn)
{
    const Form f = form_of(insn);
    const cs_x86& x = insn.detail->x86;
    const uint8_t opcode = x.opcode[0];
    const bool byte = f.size == 1;
    switch (insn.id) {
    case X86_INS_MOV:
        // A0h-A1h load the accumulator from a direct address and A2h-A3h store it. There is no
        // ModR/M, hence ea false.
        if (opcode >= 0xA0 && opcode <= 0xA3)  // the accumulator and a direct address
            return (opcode <= 0xA1 ? r(10, 8, 5, 4, 1) : r(10, 9, 3, 2, 1)).mem(1, false);
        // Moves into a segment register, then out of one, are checked before the general forms,
        // since they cost differently on the 486.
        if (f.seg_dest)
            return f.mem ? r(8, 9, 5, 5, 3).mem(1) : r(2, 2, 2, 2, 3);
        if (f.seg_src)
            return f.mem ? r(9, 11, 3, 2, 3).mem(1) : r(2, 2, 2, 2, 3);
        if (!f.mem)
            return f.imm ? r(4, byte ? 3 : 4, 2, 2, 1) : r(2, 2, 2, 2, 1);
        if (!f.mem_dest)
            return r(8, 9, 5, 4, 1).mem(1);
        return f.imm ? r(10, byte ? 12 : 13, 3, 2, 1).mem(1) : r(9, 12, 3, 2, 1).mem(1);
    case X86_INS_MOVZX:
    case X86_INS_MOVSX:
        return f.mem ? r(NA, NA, NA, 6, 3).mem(1) : r(NA, NA, NA, 3, 3);
    case X86_INS_LEA:
        // Zero transfers, but ea stays true, so the 8086 still adds the address-computation time
        // to LEA's 2.
        return r(2, 6, 3, 2, 1).mem(0);
    case X86_INS_XCHG:
        if (f.mem)
            return r(17, 17, 5, 5, 5).mem(2);
        // 90h-97h is the one-byte XCHG with AX form.
        return opcode >= 0x90 && opcode <= 0x97 ? r(3, 3, 3, 3, 3) : r(4, 4, 3, 3, 3);
    case X86_INS_XLATB:
        // Always one byte read at [BX+AL], whatever Form::size says.
        return r(11, 11, 5, 5, 4).mem(1, false).bytes(1);

    case X86_INS_ADD: case X86_INS_ADC: case X86_INS_SUB: case X86_INS_SBB:
    case X86_INS_AND: case X86_INS_OR: case X86_INS_XOR:
        return alu(f);
    case X86_INS_CMP:
        return compare(f, false);
    case X86_INS_TEST:
        return compare(f, true);
    case X86_INS_INC:
    case X86_INS_DEC:
        // Only the 8086 tells byte (3) from word (2) register forms.
        return f.mem ? r(15, 15, 7, 6, 3).mem(2) : r(byte ? 3 : 2, 3, 2, 2, 1);
    case X86_INS_NEG:
    case X86_INS_NOT:
        return f.mem ? r(16, 10, 7, 6, 3).mem(2) : r(3, 3, 2, 2, 1);
    case X86_INS_SHL: case X86_INS_SAL: case X86_INS_SHR: case X86_INS_SAR:
    case X86_INS_ROL: case X86_INS_ROR:
        return shift(insn, f, false);
    case X86_INS_RCL:
    case X86_INS_RCR:
        return shift(insn, f, true);
    case X86_INS_SHLD:
    case X86_INS_SHRD:
        return f.mem ? r(NA, NA, NA, 7, 3).mem(2) : r(NA, NA, NA, 3, 2);
    case X86_INS_MUL:
        // The 32-bit forms are tested before byte, and all their pre-386 columns are NA.
        if (f.size == 4)
            return f.mem ? r(NA, NA, NA, 24, 28).mem(1) : r(NA, NA, NA, 24, 28);
        if (byte)
            return f.mem ? r(80, 33, 16, 17, 20).mem(1) : r(74, 27, 13, 17, 20);
        return f.mem ? r(132, 42, 24, 17, 20).mem(1) : r(126, 36, 21, 17, 20);
    case X86_INS_IMUL:
        // 6Bh takes a sign-extended byte immediate and is 3 clocks cheaper on the 80186 than 69h.
        if (opcode == 0x69 || opcode == 0x6B)  // the 80186's three-operand form
            return f.mem ? r(NA, opcode == 0x6B ? 31 : 34, 24, 17, 20).mem(1)
                         : r(NA, opcode == 0x6B ? 24 : 27, 21, 17, 20);
        // 0Fh here is the two-byte IMUL reg, r/m, which exists from the 386 on.
        if (opcode == 0x0F)  // IMUL r, r/m
            return f.mem ? r(NA, NA, NA, 17, 20).mem(1) : r(NA, NA, NA, 17, 20);
        if (f.size == 4)
            return f.mem ? r(NA, NA, NA, 24, 28).mem(1) : r(NA, NA, NA, 24, 28);
        if (byte)
            return f.mem ? r(95, 33, 16, 17, 20).mem(1) : r(89, 27, 13, 17, 20);
        return f.mem ? r(147, 42, 24, 17, 20).mem(1) : r(141, 36, 21, 17, 20);
    case X86_INS_DIV:
        if (f.size == 4)
            return f.mem ? r(NA, NA, NA, 38, 40).mem(1) : r(NA, NA, NA, 38, 40);
        if (byte)
            return f.mem ? r(91, 35, 17, 22, 24).mem(1) : r(85, 29, 14, 22, 24);
        return f.mem ? r(159, 44, 25, 22, 24).mem(1) : r(153, 38, 22, 22, 24);
    case X86_INS_IDIV:
        if (f.size == 4)
            return f.mem ? r(NA, NA, NA, 43, 43).mem(1) : r(NA, NA, NA, 43, 43);
        if (byte)
            return f.mem ? r(113, 54, 20, 27, 27).mem(1) : r(107, 48, 17, 27, 27);
        return f.mem ? r(181, 63, 28, 27, 27).mem(1) : r(175, 57, 25, 27, 27);
    // Capstone names 98h and 99h in 16-bit code CWDE and CDQ with or
    // without the operand-size prefix; without it they are CBW and CWD.
    case X86_INS_CBW:
    case X86_INS_CWDE:
        // With no operand-size prefix the instruction runs as CBW on every set; with it, only the
        // 386 and 486 have a count.
        return x.prefix[2] == 0 ? r(2, 2, 2, 3, 3) : r(NA, NA, NA, 3, 3);
    case X86_INS_CWD:
    case X86_INS_CDQ:
        return x.prefix[2] == 0 ? r(5, 4, 2, 2, 3) : r(NA, NA, NA, 2, 3);
    case X86_INS_AAA:
    case X86_INS_AAS:
        return r(4, 8, 3, 4, 3);
    case X86_INS_DAA:
    case X86_INS_DAS:
        return r(4, 4, 3, 4, 2);
    case X86_INS_AAM:
        return r(83, 19, 16, 17, 15);
    case X86_INS_AAD:
        return r(60, 15, 14, 19, 14);
    case X86_INS_SETE: case X86_INS_SETNE: case X86_INS_SETA: case X86_INS_SETAE:
    case X86_INS_SETB: case X86_INS_SETBE: case X86_INS_SETG: case X86_INS_SETGE:
    case X86_INS_SETL: case X86_INS_SETLE: case X86_INS_SETS: case X86_INS_SETNS:
    case X86_INS_SETO: case X86_INS_SETNO: case X86_INS_SETP: case X86_INS_SETNP:
        return f.mem ? r(NA, NA, NA, 5, 3).mem(1) : r(NA, NA, NA, 4, 4);
    case X86_INS_BT:
        return f.mem ? r(NA, NA, NA, 12, 8).mem(1) : r(NA, NA, NA, 3, 3);
    case X86_INS_BTS: case X86_INS_BTR: case X86_INS_BTC:
        return f.mem ? r(NA, NA, NA, 13, 13).mem(2) : r(NA, NA, NA, 6, 6);
    case X86_INS_BSF:
    case X86_INS_BSR:
        return r(NA, NA, NA, 20, 10).mem(f.mem ? 1 : 0);
    case X86_INS_BSWAP:
        return r(NA, NA, NA, NA, 1);
    case X86_INS_XADD:
        return f.mem ? r(NA, NA, NA, NA, 4).mem(2) : r(NA, NA, NA, NA, 3);
    case X86_INS_CMPXCHG:
        return f.mem ? r(NA, NA, NA, NA, 8).mem(2) : r(NA, NA, NA, NA, 6);

    case X86_INS_PUSH:
        // 68h/6Ah push an immediate, which the 8086 lacks.
        if (opcode == 0x68 || opcode == 0x6A)
            return r(NA, 10, 3, 2, 1).mem(1, false);
        if (has_segment_register_operand(insn))
            return r(10, 9, 3, 2, 3).mem(1, false);
        // A memory operand is read and the stack written, so 2 transfers with ea. A register push
        // is one stack write without address time.
        return f.mem ? r(16, 16, 5, 5, 4).mem(2) : r(11, 10, 3, 2, 1).mem(1, false);
    case X86_INS_POP:
        if (has_segment_register_operand(insn))
            return r(8, 8, 5, 7, 3).mem(1, false);
        // Mirrors PUSH: a pop to memory reads the stack and writes the operand.
        return f.mem ? r(17, 20, 5, 5, 6).mem(2) : r(8, 10, 5, 4, 1).mem(1, false);
    case X86_INS_PUSHAW:
        // Eight registers, each at the operand width, which instruction_clocks takes from
        // Form::size.
        return r(NA, 36, 17, 18, 11).mem(8, false);
    case X86_INS_POPAW:
        return r(NA, 51, 19, 24, 9).mem(8, false);
    case X86_INS_PUSHAL:
        // Forced to 4-byte transfers, so on the 386SX derive adds 2 clocks for each of the 8.
        return r(NA, NA, NA, 18, 11).mem(8, false).bytes(4);
    case X86_INS_POPAL:
        return r(NA, NA, NA, 24, 9).mem(8, false).bytes(4);
    case X86_INS_PUSHF:
        // FLAGS is always a 2-byte transfer, whatever the operand size.
        return r(10, 9, 3, 4, 4).mem(1, false).bytes(2);
    case X86_INS_POPF:
        return r(8, 8, 5, 5, 9).mem(1, false).bytes(2);
    case X86_INS_PUSHFD:
        return r(NA, NA, NA, 4, 4).mem(1, false).bytes(4);
    case X86_INS_POPFD:
        return r(NA, NA, NA, 5, 9).mem(1, false).bytes(4);
    case X86_INS_LAHF:
        return r(4, 2, 2, 2, 3);
    case X86_INS_SAHF:
        return r(4, 3, 2, 3, 2);
    case X86_INS_LDS:
    case X86_INS_LES:
        // Reads the offset and then the segment: two 2-byte reads through the ModR/M address.
        return r(16, 18, 7, 7, 6).mem(2).bytes(2);
    case X86_INS_LFS:
    case X86_INS_LGS:
    case X86_INS_LSS:
        return r(NA, NA, NA, 7, 6).mem(2).bytes(2);

    case X86_INS_JMP:
        // M adds the taken-jump term only in the 80286 and 386 columns; the 486 has none.
        if (f.mem)
            return r(18, 17, 11 + M, 10 + M, 5).mem(1);
        // A register-indirect near jump: no immediate and no memory operand.
        if (!f.imm)
            return r(11, 11, 7 + M, 7 + M, 5);
        return r(15, 14, 7 + M, 7 + M, 3);
    case X86_INS_LJMP:
        // The memory form reads a 4-byte far pointer as two 2-byte transfers.
        return f.mem ? r(24, 26, 15 + M, 22 + M, 13).mem(2).bytes(2) : r(15, 14, 11 + M, 12 + M, 13);
    case X86_INS_CALL:
        if (f.mem)
            return r(21, 19, 11 + M, 10 + M, 5).mem(2);
        if (!f.imm)
            return r(16, 13, 7 + M, 7 + M, 5).mem(1, false);
        return r(19, 15, 7 + M, 7 + M, 3).mem(1, false);
    case X86_INS_LCALL:
        // The memory form reads the pointer (2) and pushes CS and IP (2); the direct form only
        // pushes.
        return f.mem ? r(37, 38, 16 + M, 22 + M, 17).mem(4).bytes(2) : r(28, 23, 13 + M, 17 + M, 18).mem(2).bytes(2);
    case X86_INS_RET:
        // One pop; its width follows Form::size, which comes from the prefix when RET has no
        // register or memory operand.
        return (f.imm ? r(12, 18, 11 + M, 10 + M, 5) : r(8, 16, 11 + M, 10 + M, 5)).mem(1, false).bytes(f.size == 4 ? 4 : 2);
    case X86_INS_RETF:
        // Pops IP and CS, two 2-byte transfers.
        return (f.imm ? r(17, 25, 15 + M, 18 + M, 13) : r(18, 22, 15 + M, 18 + M, 13)).mem(2, false).bytes(2);
    case X86_INS_JAE: case X86_INS_JA: case X86_INS_JBE: case X86_INS_JB:
    case X86_INS_JE: case X86_INS_JGE: case X86_INS_JG: case X86_INS_JLE:
    case X86_INS_JL: case X86_INS_JNE: case X86_INS_JNO: case X86_INS_JNP:
    case X86_INS_JNS: case X86_INS_JO: case X86_INS_JP: case X86_INS_JS:
        // The 0Fh 8xh near form. Its NA 8086 column makes taken[0] zero, and needs becomes the
        // 386.
        if (opcode == 0x0F)  // the 386's near form
            return branch({NA, NA, NA, 3, 1}, {NA, NA, NA, 7 + M, 3});
        // For example, on the 80286 not taken costs 3 and taken 9, so the stored extra is 6.
        return branch({4, 4, 3, 3, 1}, {16, 13, 7 + M, 7 + M, 3});
    case X86_INS_JCXZ:
        return branch({6, 5, 4, 5, 5}, {18, 15, 8 + M, 9 + M, 8});
    case X86_INS_JECXZ:
        return branch({NA, NA, NA, 5, 5}, {NA, NA, NA, 9 + M, 8});
    case X86_INS_LOOP:
        return branch({5, 6, 4, 11, 6}, {17, 16, 8 + M, 11 + M, 7});
    case X86_INS_LOOPE:
        return branch({6, 6, 4, 11, 6}, {18, 16, 8 + M, 11 + M, 7});
    case X86_INS_LOOPNE:
        return branch({5, 6, 4, 11, 6}, {19, 16, 8 + M, 11 + M, 7});
    case X86_INS_INT:
        // Five word transfers: FLAGS, CS and IP pushed, and the two vector words read.
        return r(51, 47, 23 + M, 37, 30).mem(5, false).bytes(2);
    case X86_INS_INT3:
        return r(52, 45, 23 + M, 33, 26).mem(5, false).bytes(2);
    case X86_INS_INTO:
        return r(53, 48, 24 + M, 35, 28).mem(5, false).bytes(2);
    case X86_INS_IRET:
        // Pops IP, CS and FLAGS.
        return r(24, 28, 17 + M, 22, 15).mem(3, false).bytes(2);
    case X86_INS_IRETD:
        return r(NA, NA, NA, 22, 15).mem(3, false).bytes(4);
    case X86_INS_ENTER:
        return r(NA, 15, 11, 10, 14).mem(1, false).bytes(2);
    case X86_INS_LEAVE:
        return r(NA, 8, 5, 4, 5).mem(1, false);
    case X86_INS_BOUND:
        return r(NA, 34, 13, 10, 7).mem(2);

    // The port moves the accumulator's size: DX only names the port.
    case X86_INS_IN:
        // io sets one port transfer, and the width comes from AL/AX/EAX. IN AX,DX is 8 on the 8086
        // with one 2-byte transfer.
        return (f.imm ? r(10, 10, 5, 12, 14) : r(8, 8, 5, 13, 14)).io(1).bytes(accumulator_bytes(insn));
    case X86_INS_OUT:
        return (f.imm ? r(10, 9, 3, 10, 16) : r(8, 7, 3, 11, 16)).io(1).bytes(accumulator_bytes(insn));
    // All string ids go to string, which picks the row by id and by the repeat prefix.
    case X86_INS_INSB: case X86_INS_INSW: case X86_INS_INSD:
    case X86_INS_OUTSB: case X86_INS_OUTSW: case X86_INS_OUTSD:
    case X86_INS_MOVSB: case X86_INS_MOVSW: case X86_INS_MOVSD:
    case X86_INS_STOSB: case X86_INS_STOSW: case X86_INS_STOSD:
    case X86_INS_LODSB: case X86_INS_LODSW: case X86_INS_LODSD:
    case X86_INS_CMPSB: case X86_INS_CMPSW: case X86_INS_CMPSD:
    case X86_INS_SCASB: case X86_INS_SCASW: case X86_INS_SCASD:
        return string(insn, f);
    case X86_INS_CLI:
        return r(2, 2, 3, 3, 5);
    case X86_INS_STI:
        return r(2, 2, 2, 3, 5);
    case X86_INS_CLC: case X86_INS_STC: case X86_INS_CMC: case X86_INS_CLD: case X86_INS_STD:
        return r(2, 2, 2, 2, 2);
    case X86_INS_NOP:
        return r(3, 3, 3, 3, 1);
    case X86_INS_HLT:
        return r(2, 2, 2, 5, 4);
    case X86_INS_WAIT:
        return r(3, 6, 3, 6, 1);

    // The 80286's system instructions (0Fh 00h, 01h, 02h, 03h, 06h).
    case X86_INS_SMSW:
        // SMSW and LMSW have 80286 counts but none for 8086 or 80186, so needs becomes the 80286.
        return f.mem ? r(NA, NA, 3, 3, 3).mem(1) : r(NA, NA, 2, 10, 2);
    case X86_INS_LMSW:
        return f.mem ? r(NA, NA, 6, 13, 13).mem(1) : r(NA, NA, 3, 10, 13);
    case X86_INS_CLTS:
        return r(NA, NA, 2, 5, 7);
    case X86_INS_LGDT: case X86_INS_SGDT: case X86_INS_LIDT: case X86_INS_SIDT:
    case X86_INS_LLDT: case X86_INS_SLDT: case X86_INS_LTR: case X86_INS_STR:
    case X86_INS_VERR: case X86_INS_VERW: case X86_INS_LAR: case X86_INS_LSL: case X86_INS_ARPL:
        // One shared row; for a memory form this adds a read.
        return f.mem ? r(NA, NA, 11, 11, 11).mem(1) : r(NA, NA, 11, 11, 11);
    case X86_INS_INVD: case X86_INS_WBINVD: case X86_INS_INVLPG:
        return r(NA, NA, NA, NA, 4);
    default:
        // Anything else the program might run counts as a 386 instruction
        // with an ordinary register instruction's cost, a memory operand's
        // on top.
        return f.mem ? r(NA, NA, NA, 6, 3).mem(1) : r(NA, NA, NA, 3, 2);
    }
}

// The 8086's effective-address time of the instruction's memory operand
// (0 for none), its segment override included.
uint16_t effective_address_clocks_8086(const cs_insn& insn)
{
    // Only the first memory operand counts; an instruction without one returns 0.
    const cs_x86& x = insn.detail->x86;
    for (uint8_t i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type != X86_OP_MEM)
            continue;
        // mod is the top two ModR/M bits: 1 and 2 carry an 8- or 16-bit displacement. No base and
        // no index means a direct address.
        const uint8_t mod = x.modrm >> 6;
        const bool disp = mod == 1 || mod == 2 || (op.mem.base == X86_REG_INVALID && op.mem.index == X86_REG_INVALID);
        const bool base = op.mem.base != X86_REG_INVALID;
        const bool index = op.mem.index != X86_REG_INVALID;
        uint16_t clocks;
        if (base && index) {
            // BP+DI and BX+SI take 7, BP+SI and BX+DI 8.
            const bool fast = (op.mem.base == X86_REG_BP) == (op.mem.index == X86_REG_DI);
            // For example, [BP+SI+d8] has BP as base but SI as index, so fast is false and the
            // result is 8+4=12. [BX+SI] gives 7.
            clocks = static_cast<uint16_t>((fast ? 7 : 8) + (disp ? 4 : 0));
        } else if (base || index) {
            // A single base or index register: 5 alone, 9 with a displacement.
            clocks = disp ? 9 : 5;
        } else {
            // A direct address: 6.
            clocks = 6;
        }
        // prefix[1] is the segment-override slot; any override adds 2.
        return static_cast<uint16_t>(clocks + (x.prefix[1] != 0 ? 2 : 0));
    }
    return 0;
}

bool is_32bit_register(x86_reg reg)
{
    switch (reg) {
    case X86_REG_EAX: case X86_REG_EBX: case X86_REG_ECX: case X86_REG_EDX:
    case X86_REG_ESI: case X86_REG_EDI: case X86_REG_EBP: case X86_REG_ESP:
        return true;
    default:
        return false;
    }
}

// What needs the 386 whatever the instruction: the operand-size and
// address-size prefixes, FS and GS, and 32-bit registers.
bool needs_386_registers(const cs_insn& insn)
{
    // prefix[2] is the operand-size slot and prefix[3] the address-size slot. Either one means 386
    // code.
    const cs_x86& x = insn.detail->x86;
    if (x.prefix[2] != 0 || x.prefix[3] != 0)
        return true;
    // A segment override to FS or GS needs the 386 even with no FS or GS operand.
    if (x.prefix[1] == X86_PREFIX_FS || x.prefix[1] == X86_PREFIX_GS)
        return true;
    for (uint8_t i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        if (op.type == X86_OP_REG &&
            (op.reg == X86_REG_FS || op.reg == X86_REG_GS || is_32bit_register(op.reg)))
            return true;
        if (op.type == X86_OP_MEM &&
            (op.mem.segment == X86_REG_FS || op.mem.segment == X86_REG_GS || is_32bit_register(op.mem.base) ||
             is_32bit_register(op.mem.index)))
            return true;
    }
    return false;
}

// Lists the instructions that always leave the straight path; conditional jumps and loops are
// flagged through the row's taken column instead.
bool transfers_control(const cs_insn& insn)
{
    switch (insn.id) {
    case X86_INS_JMP: case X86_INS_LJMP: case X86_INS_CALL: case X86_INS_LCALL:
    case X86_INS_RET: case X86_INS_RETF: case X86_INS_INT: case X86_INS_INT3:
    case X86_INS_IRET: case X86_INS_IRETD:
        return true;
    default:
        return false;
    }
}

// prefixes counts the occupied slots of Capstone's four-slot prefix array, so at most 4.
BusPlan bus_plan(const Row& row, const cs_insn& insn)
{
    const cs_x86& x = insn.detail->x86;
    BusPlan plan;
    for (uint8_t p : x.prefix)
        plan.prefixes = static_cast<uint8_t>(plan.prefixes + (p != 0 ? 1 : 0));
    plan.jumps = transfers_control(insn);
    plan.conditional = row.taken[0] != 0;
    // Same test as derive's rep_element; the two must agree, or the bus unit and the clock count
    // would time REP forms differently.
    plan.rep = (x.prefix[0] == X86_PREFIX_REP || x.prefix[0] == X86_PREFIX_REPNE) && row.transfers > 0 && !row.ea;
    return plan;
}

InstructionClocks derive(const Row& row, const cs_insn& insn, bool base_index, bool base_index_disp,
                         uint16_t ea_8086, uint8_t width)
{
    InstructionClocks out;
    size_t first = 0;
    // needs is the first non-NA column. If every column is NA, needs falls back to the 486.
    while (first < INSTRUCTION_SET_COUNT && row.c[first] == NA)
        ++first;
    if (first == INSTRUCTION_SET_COUNT)
        first = INSTRUCTION_SET_COUNT - 1;
    out.needs = static_cast<InstructionSet>(first);
    // A model without the instruction never runs it (the guard stops it
    // first); it gets the count of the first set that has it.
    const auto column = [&](InstructionSet set) {
        // Clamps earlier models to the first set that has the instruction. For PUSH imm (first =
        // 80186), the 8086 models read the 80186's 10.
        const size_t i = std::max(static_cast<size_t>(set), first);
        return std::pair<uint16_t, uint16_t>{row.c[i], row.taken[i]};
    };

    const bool rep_element = (insn.detail->x86.prefix[0] == X86_PREFIX_REP ||
                              insn.detail->x86.prefix[0] == X86_PREFIX_REPNE) &&
                             row.transfers > 0 && !row.ea;
    // A REP element does not fetch the instruction again, so only one-shot forms pay for their
    // bytes.
    const uint32_t fetch_bytes = rep_element ? 0 : insn.size;
    const uint32_t moved_bytes = uint32_t{row.transfers} * width;
    // Counts 16-bit units: one 4-byte transfer is 2, and a byte transfer is 0.
    const uint32_t word_transfers = width >= 2 ? uint32_t{row.transfers} * (width / 2) : 0;
    const uint32_t dword_transfers = width == 4 ? row.transfers : 0;
    // The 8086 moves a word per cycle, so a dword transfer takes 2 cycles.
    const uint32_t bus_cycles_8086 = uint32_t{row.transfers} * (width == 4 ? 2 : 1);

    const auto [c8086, t8086] = column(InstructionSet::i8086);
    const uint32_t eu_8086 = c8086 + (row.ea ? ea_8086 : 0);
    // The 8088 is bound either by execution plus the extra word-transfer clocks or by all bytes
    // over the bus. For ADD AX,[BX], with 4-clock cycles as the header describes: the execution
    // side is 9+5=14, plus 4 makes 18; the bus side is 4*(2+2)=16; the result is 18.
    const uint32_t i8088 = std::max(eu_8086 + BUS_CYCLE_CLOCKS * word_transfers,
                                    BUS_CYCLE_CLOCKS * (fetch_bytes + moved_bytes));
    // Instruction bytes round up to words. The same ADD gives 4*(1+1)=8, so the 8086 takes 14.
    const uint32_t i8086 = std::max(eu_8086, BUS_CYCLE_CLOCKS * ((fetch_bytes + 1) / 2 + bus_cycles_8086));
    const auto [c186, t186] = column(InstructionSet::i80186);
    const auto [c286, t286] = column(InstructionSet::i80286);
    const auto [c386, t386] = column(InstructionSet::i386);
    const auto [c486, t486] = column(InstructionSet::i486);
    // The 386 pays 1 more for base plus index, and the 80286 for base, index and displacement.
    const uint32_t i386 = c386 + (base_index ? 1 : 0);
    // Model order: 8088, 8086, 80186, 80286, 386SX, 386DX, 486. Only the 386SX adds 2 per dword
    // transfer.
    const uint32_t clocks[CPU_MODEL_COUNT] = {
        i8088, i8086, c186, c286 + (base_index_disp ? 1u : 0u), i386 + 2 * dword_transfers, i386, c486,
    };
    // The 8088 and 8086 share the 8086's taken extra, and both 386 models share the 386's.
    const uint16_t taken[CPU_MODEL_COUNT] = {t8086, t8086, t186, t286, t386, t386, t486};
    for (CpuModel m : CPU_MODELS) {
        // Caps each count at 0xFFFE, so no result equals NA's 0xFFFF.
        out.clocks[model_index(m)] = static_cast<uint16_t>(std::min<uint32_t>(clocks[model_index(m)], 0xFFFE));
        out.taken[model_index(m)] = static_cast<uint8_t>(taken[model_index(m)]);
    }
    return out;
}

}  // namespace

// Runs form_of a second time, since row_of keeps its Form to itself. The width and the 386 address
// bonus need it here.
InstructionClocks instruction_clocks(const cs_insn& insn)
{
    const Row row = row_of(insn);
    const Form f = form_of(insn);
    bool base_index = false;
    bool base_index_disp = false;
    const cs_x86& x = insn.detail->x86;
    for (uint8_t i = 0; i < x.op_count; ++i) {
        const cs_x86_op& op = x.operands[i];
        // The last memory operand with both a base and an index decides the two flags.
        if (op.type == X86_OP_MEM && op.mem.base != X86_REG_INVALID && op.mem.index != X86_REG_INVALID) {
            base_index = true;
            base_index_disp = (x.modrm >> 6) == 1 || (x.modrm >> 6) == 2;
        }
    }
    // Rows with no fixed width take the operand size, e.g. 2 for PUSH AX.
    const uint8_t width = row.width != 0 ? row.width : f.size;
    const uint16_t ea_8086 = effective_address_clocks_8086(insn);
    InstructionClocks clocks = derive(row, insn, base_index, base_index_disp, ea_8086, width);
    clocks.bus = bus_plan(row, insn);
    // Any 0Fh-prefixed opcode needs at least the 80286, even when its row lists 8086 counts.
    if (x.opcode[0] == 0x0F)
        clocks.needs = std::max(clocks.needs, InstructionSet::i80286);
    // Raised after the row's own needs, so a 386 prefix or register lifts, say, an 8086 MOV to the
    // 386.
    if (needs_386_registers(insn))
        clocks.needs = std::max(clocks.needs, InstructionSet::i386);
    const bool shift_or_rotate = insn.id == X86_INS_SHL || insn.id == X86_INS_SAL || insn.id == X86_INS_SHR ||
                                 insn.id == X86_INS_SAR || insn.id == X86_INS_ROL || insn.id == X86_INS_ROR ||
                                 insn.id == X86_INS_RCL || insn.id == X86_INS_RCR;
    // Only D2h/D3h take their count from CL. Their rows hold the by-0 count, and the caller adds
    // CL_BIT_CLOCKS per bit.
    clocks.count_in_cl = shift_or_rotate && (x.opcode[0] == 0xD2 || x.opcode[0] == 0xD3);
    return clocks;
}

InstructionClocks interrupt_accept_clocks()
{
    // The 8086 takes 61 clocks from INTR to the handler's first
    // instruction, with two interrupt-acknowledge cycles, three words
    // pushed and the two words of the vector read; the 8088 moves each of
    // those words in two bus cycles. The 80186 as its exception entry, the
    // rest as INT n.
    InstructionClocks c;
    // On the 8088 that is 61 plus 4*5, for the five words each needing a second bus cycle.
    const uint16_t clocks[CPU_MODEL_COUNT] = {61 + 4 * 5, 61, 45, 23 + M, 37, 37, 30};
    // Copies all seven counts at once; taken stays zero and needs stays the 8086.
    std::memcpy(c.clocks.data(), clocks, sizeof clocks);
    // Marks entry as a control transfer, so the bus unit flushes its queue.
    c.bus.jumps = true;
    return c;
}

}  // namespace sim
