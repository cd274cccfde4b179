#include "sim/cpu.h"

#include "machine/pc_services.h"
#include "sim/com_loader.h"

#include <sys/mman.h>

#include <cstring>
#include <iterator>
#include <new>

namespace sim {

namespace {

// The longest instruction the core decodes (the 386's limit; the 8086
// knows none, but the core does).
constexpr uint32_t MAX_INSTRUCTION_BYTES = 15;

// Cost::flags
constexpr uint8_t COST_SHADOW = 0x01;    // STI, MOV SS, POP SS: no interrupt before the next instruction
constexpr uint8_t COST_MOVES_SP = 0x02;  // writes SP or SS: the stack's depth is looked at after it
constexpr uint8_t COST_PUSHF = 0x04;
constexpr uint8_t COST_HALT = 0x08;    // HLT: waits for the next interrupt
// MOV SS, POP SS, LSS (Capstone lists SS among the registers written by
// the first alone): a handler's stack is sampled with SS read again after
// one, by SP alone otherwise.
constexpr uint8_t COST_WRITES_SS = 0x10;
// Moves SP by other than a push or pop of a word, or may: SP is read at the
// handler's next stack sample, not worked out from the pushes and pops.
constexpr uint8_t COST_SP_UNKNOWN = 0x20;

// Instructions that move the stack without naming SP, whatever Capstone
// lists among the registers they write.
bool uses_stack(unsigned id)
{
    switch (id) {
    case X86_INS_PUSH: case X86_INS_POP: case X86_INS_PUSHAW: case X86_INS_PUSHAL: case X86_INS_POPAW:
    case X86_INS_POPAL: case X86_INS_PUSHF: case X86_INS_PUSHFD: case X86_INS_PUSHFQ: case X86_INS_POPF:
    case X86_INS_POPFD: case X86_INS_POPFQ: case X86_INS_CALL: case X86_INS_LCALL: case X86_INS_RET:
    case X86_INS_RETF: case X86_INS_RETFQ: case X86_INS_IRET: case X86_INS_IRETD: case X86_INS_IRETQ:
    case X86_INS_INT: case X86_INS_INT1: case X86_INS_INT3: case X86_INS_INTO: case X86_INS_ENTER:
    case X86_INS_LEAVE: case X86_INS_SYSCALL: case X86_INS_SYSENTER: case X86_INS_SYSEXIT: case X86_INS_SYSRET:
        return true;
    default:
        return false;
    }
}

bool is_stack_register(x86_reg reg)
{
    return reg == X86_REG_SP || reg == X86_REG_ESP || reg == X86_REG_SS;
}

// What a push or pop of one word does to SP; 0 for any other instruction,
// and for one whose operand is SP, SS or addressed through SP.
int8_t word_push_pop_delta(const cs_insn& insn)
{
    const cs_x86& x = insn.detail->x86;
    if ((insn.id != X86_INS_PUSH && insn.id != X86_INS_POP) || x.op_count != 1 || x.operands[0].size != 2)
        return 0;
    const cs_x86_op& op = x.operands[0];
    if (op.type == X86_OP_REG && is_stack_register(op.reg))
        return 0;
    if (op.type == X86_OP_MEM && (is_stack_register(op.mem.base) || is_stack_register(op.mem.index)))
        return 0;
    return insn.id == X86_INS_PUSH ? -2 : 2;
}

// FLAGS bits 12 to 15: on the 8086 and 80186 they always read as 1, on the
// 80286 in real mode always as 0 (IOPL and NT cannot be set there); only
// the 386 and later keep what POPF put in bits 12 to 14. Programs tell the
// processors apart by them.
constexpr uint16_t FLAGS_HIGH_NIBBLE = 0xF000;

// No handler of a program runs this long; one that has not sent its end
// of interrupt by then never will.
constexpr uint64_t IRQ_IN_SERVICE_LIMIT_CLOCKS = PIT_CLOCK_HZ;

std::string far_text(uint16_t segment, uint16_t offset)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", segment, offset);
    return text;
}

}  // namespace

Cpu::CostTable::CostTable()
{
    void* pages = mmap(nullptr, ADDRESS_LIMIT * sizeof(const Cost*), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    entries = static_cast<const Cost**>(pages);
}

Cpu::CostTable::~CostTable()
{
    munmap(entries, ADDRESS_LIMIT * sizeof(const Cost*));
}

Cpu::Cpu(Pc& pc, const CpuConfig& config)
    : pc_(pc),
      config_(config),
      set_(instruction_set(config.model)),
      core_(pc.memory(), *this),
      services_(pc, core_),
      time_(config.hz(), pc.clock()),
      on_bus_(config.model == CpuModel::i8088 || config.model == CpuModel::i8086)
{
    if (on_bus_)
        bus_cache_ = std::make_unique<ScriptCache>();
    if (config.model == CpuModel::i8086)
        set_geometry_8086(bus_);
    config_.clock_hz = config.hz();
    probing_ = config.probe_irqs || config.probe_address != UINT32_MAX;
    idle_length_ = config.idle_end > config.idle_begin ? config.idle_end - config.idle_begin : 0;
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_16, &handle) == CS_ERR_OK) {
        cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
        capstone_ = handle;
    }
    pc_.attach_processor();
    sync_refresh();
}

Cpu::~Cpu()
{
    for (HandlerFrame* f : frames_)
        delete f;
    for (HandlerFrame* f : spare_frames_)
        delete f;
    if (capstone_ != 0) {
        csh handle = capstone_;
        cs_close(&handle);
    }
}

bool Cpu::load_com(const std::vector<uint8_t>& image, const std::string& program_name,
                   const std::vector<std::string>& args, std::string* error)
{
    if (!core_.ok() || capstone_ == 0) {
        *error = "the processor emulator or the disassembler could not be started";
        return false;
    }
    const std::string problem = command_tail_problem(args);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    if (!lay_out_com(pc_.memory(), image, program_name, command_tail(args), error))
        return false;
    for (int reg : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
        core_.set_reg(reg, PSP_SEGMENT);
    for (int reg : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_FS, UC_X86_REG_GS})
        core_.set_reg(reg, 0);
    core_.set_reg(UC_X86_REG_ESP, COM_STACK_POINTER);
    core_.set_reg(UC_X86_REG_EFLAGS, 0x0002 | FLAG_INTERRUPT);
    start_address_ = uint32_t{PSP_SEGMENT} * PARAGRAPH_BYTES + COM_ENTRY;
    return true;
}

// ---- Running -------------------------------------------------------------------

RunResult Cpu::run()
{
    while (!stopped_) {
        const uc_err err = core_.start(start_address_);
        if (stopped_)
            break;
        const auto place = [this] { return far_text(core_.reg16(UC_X86_REG_CS), core_.reg16(UC_X86_REG_IP)); };
        if (core_.broken()) {
            stop(RunEnd::fault, "the processor emulator could not translate the code near " + place() +
                                    ", and gave up: an instruction it cannot run, such as a far CALL or JMP "
                                    "through a register (FF D8)");
            break;
        }
        if (err != UC_ERR_OK) {
            stop(RunEnd::fault, "the processor stopped near " + place() + ": " + uc_strerror(err));
            break;
        }
        if (resume_) {
            resume_ = false;
            continue;
        }
        if (!pending_.active) {
            stop(RunEnd::fault, "the processor stopped near " + place() + " after " +
                                    instruction_text(last_address_) + ", for no reason it gave");
            break;
        }
        enter_handler();
    }
    try {
        sync_time();
    } catch (const MachineFault& fault) {
        if (result_.end == RunEnd::exited)
            result_ = RunResult{RunEnd::fault, 0, fault.message};
    }
    stats_.clocks = time_.cpu_clock();
    return result_;
}

void Cpu::stop(RunEnd end, const std::string& message, int exit_code)
{
    if (stopped_)
        return;
    stopped_ = true;
    result_.end = end;
    result_.message = message;
    result_.exit_code = exit_code;
    core_.stop();
}

void Cpu::end_program(int code)
{
    restore_psp_vectors(pc_.memory());
    stop(RunEnd::exited, "", code & 0xFF);
}

const Cpu::Cost& Cpu::decode_cost(uint32_t address)
{
    const Cost*& known = cost_by_address_[address < ADDRESS_LIMIT ? address : 0];
    uint8_t bytes[16] = {};
    for (uint32_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = pc_.memory().read8(address + i);
    cs_insn* insn = nullptr;
    Cost cost{};
    // Bytes that do not disassemble: an ordinary instruction's count, and
    // the stack looked at after it.
    cost.clocks.clocks.fill(3);
    cost.clocks.needs = InstructionSet::i386;
    cost.flags = COST_MOVES_SP | COST_WRITES_SS | COST_SP_UNKNOWN;
    if (cs_disasm(capstone_, bytes, sizeof bytes, address, 1, &insn) == 1) {
        cost.flags = 0;
        cost.clocks = instruction_clocks(*insn);
        const cs_x86& x = insn->detail->x86;
        const bool loads_ss = (insn->id == X86_INS_MOV || insn->id == X86_INS_POP) && x.op_count > 0 &&
                              x.operands[0].type == X86_OP_REG && x.operands[0].reg == X86_REG_SS;
        const bool shadow = insn->id == X86_INS_STI || loads_ss;
        bool moves_sp = false;
        bool writes_ss = loads_ss || insn->id == X86_INS_LSS;
        bool names_sp = uses_stack(insn->id);
        cs_regs read, written;
        uint8_t read_count = 0, written_count = 0;
        if (cs_regs_access(capstone_, insn, read, &read_count, written, &written_count) == CS_ERR_OK) {
            for (uint8_t i = 0; i < written_count; ++i) {
                if (is_stack_register(static_cast<x86_reg>(written[i])))
                    moves_sp = names_sp = true;
                if (written[i] == X86_REG_SS)
                    writes_ss = true;
            }
            for (uint8_t i = 0; i < read_count; ++i) {
                if (is_stack_register(static_cast<x86_reg>(read[i])))
                    names_sp = true;
            }
        } else {
            moves_sp = writes_ss = names_sp = true;
        }
        cost.sp_delta = word_push_pop_delta(*insn);
        const bool sp_unknown = cost.sp_delta == 0 && (names_sp || moves_sp || writes_ss);
        cost.flags = static_cast<uint8_t>((shadow ? COST_SHADOW : 0) | (moves_sp ? COST_MOVES_SP : 0) |
                                          (writes_ss ? COST_WRITES_SS : 0) | (sp_unknown ? COST_SP_UNKNOWN : 0) |
                                          (insn->id == X86_INS_PUSHF ? COST_PUSHF : 0) |
                                          (insn->id == X86_INS_HLT ? COST_HALT : 0));
        cs_free(insn, 1);
    }
    cost.cycles = cost.clocks.clocks[model_index(config_.model)];
    cost.taken = cost.clocks.taken[model_index(config_.model)];
    costs_.push_back(cost);
    known = &costs_.back();
    return *known;
}

std::string Cpu::instruction_text(uint32_t address) const
{
    uint8_t bytes[16] = {};
    for (uint32_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = pc_.memory().read8(address + i);
    cs_insn* insn = nullptr;
    std::string text = "an instruction";
    if (cs_disasm(capstone_, bytes, sizeof bytes, address, 1, &insn) == 1) {
        text = insn->mnemonic;
        if (insn->op_str[0] != '\0')
            text = text + " " + insn->op_str;
        cs_free(insn, 1);
    }
    return text;
}

void Cpu::time_due()
{
    sync_time();
    if (pc_.pic().deliverable())
        irq_check_ = true;
    else if (pc_.pic().in_service() && pc_.clock() - irq_accepted_at_ > IRQ_IN_SERVICE_LIMIT_CLOCKS)
        stop(RunEnd::check_failed,
             "IRQ 0 has been in service for a second: the handler sent no end of interrupt, and the timer "
             "and everything below it stand still");
}

void Cpu::on_code(uint32_t address, uint32_t size)
{
    if (stopped_)
        return;
    // Bytes the core could not decode come with a size no instruction has
    // (Unicorn's 0xF1F1F1F1), and the core then stops on them as an
    // invalid instruction: nothing of them is timed. (Taken as bytes from
    // the 8088's and 8086's queue, they made billions of clocks.)
    if (size > MAX_INSTRUCTION_BYTES)
        return;
    try {
        step(address, size);
    } catch (const MachineFault& fault) {
        stop(RunEnd::fault, fault.message);
    }
}

void Cpu::step(uint32_t address, uint32_t size)
{
    // Looked at several times below, kept out of memory that the calls in
    // between could change.
    const Cost* const previous = previous_;
    HandlerFrame* frame = frames_.empty() ? nullptr : frames_.back();
    if (previous != nullptr && (previous->flags & (COST_WRITES_SS | COST_PUSHF)) != 0) {
        // The handler's SS is read again at its next stack sample.
        if ((previous->flags & COST_WRITES_SS) != 0 && frame != nullptr)
            frame->ss_moved();
        if ((previous->flags & COST_PUSHF) != 0)
            pushed_flags_as_the_model_reads_them();
    }
    // The previous instruction was a conditional jump, and it went.
    if (on_bus_) {
        if (branch_pending_)
            finish_branch(address != next_address_, address);
    } else if (previous != nullptr && previous->taken != 0 && address != next_address_) {
        spend_cycles(previous->taken);
        if (frame != nullptr)
            frame->add_clocks(previous->clocks.taken);
    }
    if (frame != nullptr && address == frame->return_linear) {
        // One read of the registers: whether the handler has returned (its
        // stack as it found it), and what it gave back.
        RegisterFile now;
        core_.read(&now);
        if (frame_returned(*frame, now)) {
            finish_frame(now);
            if (stopped_)
                return;
            frame = frames_.empty() ? nullptr : frames_.back();
        }
    }
    const bool shadow = previous != nullptr && (previous->flags & COST_SHADOW) != 0;
    if (irq_check_ && !shadow && try_accept_irq(address))
        return;

    const Cost& cost = cost_at(address);
    // Unicorn runs an instruction again from its start when it has written
    // over code already translated (self-modifying code): the processor
    // ran it once. Only a branch or a repeated string instruction comes back
    // to itself.
    if (address == last_address_ && previous == &cost && !cost.clocks.bus.rep && !cost.clocks.bus.jumps &&
        !cost.clocks.bus.conditional)
        return;
    if (cost.clocks.needs > set_) {
        const uint16_t cs = core_.reg16(UC_X86_REG_CS);
        stop(RunEnd::not_on_this_cpu,
             instruction_text(address) + " at " + far_text(cs, static_cast<uint16_t>(address - uint32_t{cs} * 16)) +
                 ": an instruction of the " + instruction_set_name(cost.clocks.needs) + " and later, which the " +
                 cpu_model_name(config_.model) + " does not have");
        return;
    }
    ++stats_.instructions;
    uint64_t cycles = cost.cycles;
    PerModel<uint16_t> count_clocks;
    if (cost.clocks.count_in_cl) {
        // The 8086 shifts by all of CL; the 80186 and later by its low 5 bits.
        const uint8_t cl = static_cast<uint8_t>(core_.reg16(UC_X86_REG_CX));
        for (CpuModel m : CPU_MODELS) {
            const uint8_t bits = instruction_set(m) == InstructionSet::i8086 ? cl : (cl & 0x1F);
            count_clocks[model_index(m)] = static_cast<uint16_t>(CL_BIT_CLOCKS[model_index(m)] * bits);
        }
        cycles += count_clocks[model_index(config_.model)];
    }
    if (on_bus_)
        cycles = run_on_bus(cost, address, size);
    else
        probe_start(address, time_.cpu_clock());
    if (frame != nullptr) {
        HandlerFrame& f = *frame;
        ++f.instructions;
        // Every model's clocks from the tables, the configured one's as run
        // (through the bus on the 8088 and 8086).
        const size_t own = model_index(config_.model);
        uint64_t table_own = cost.clocks.clocks[own];
        f.add_clocks(cost.clocks.clocks);
        if (cost.clocks.count_in_cl) {
            f.add_clocks(count_clocks);
            table_own += count_clocks[own];
        }
        f.clocks[own] += std::min<uint64_t>(cycles, 0xFFFF) - table_own;
        // Stack depth, sampled after every instruction that moves the stack;
        // at the handler's first one SS:SP are still as its entry left them,
        // which begin() took as the first sample. SS is read again only
        // where it may have changed: after the processor was started afresh
        // (no instruction before) and after one that writes SS (sampled or
        // not); SP only where the pushes and pops of words since the last
        // read do not tell it.
        if (previous == nullptr) {
            if (f.instructions != 1) {
                const uint16_t sp = core_.reg16(UC_X86_REG_SP);
                f.sample_stack(core_.reg16(UC_X86_REG_SS), sp);
                f.track_sp(sp);
            }
        } else {
            if (previous->sp_delta != 0)
                f.move_sp(previous->sp_delta);
            else if ((previous->flags & COST_SP_UNKNOWN) != 0)
                f.forget_sp();
            if ((previous->flags & COST_MOVES_SP) != 0) {
                const uint16_t ss = f.ss_unknown() ? core_.reg16(UC_X86_REG_SS) : f.last_ss();
                if (!f.sp_tracked())
                    f.track_sp(core_.reg16(UC_X86_REG_SP));
                f.sample_stack(ss, f.tracked_sp());
            }
        }
    }
    // The wait goes round again (a jump back within its range) after a
    // whole turn without an interrupt or a service call, so nothing it
    // looks at has changed: time runs on to the next timer event.
    bool wait_turn = false;
    if (address - config_.idle_begin < idle_length_) {
        if (address < last_address_ && last_address_ < config_.idle_end) {
            wait_turn = turn_start_ == interruptions_;
            turn_start_ = interruptions_;
        }
    } else {
        turn_start_ = NO_TURN;
    }
    last_address_ = address;
    next_address_ = address + size;
    previous_ = &cost;
    spend_cycles(cycles);

    if (wait_turn && !irq_check_)
        idle_jump();
    if ((cost.flags & COST_HALT) != 0 && !stopped_)
        halt(address, size);
}

// HLT: the processor waits for the next interrupt, and time runs on to it
// at once; the handler returns to the instruction after the HLT. With
// interrupts disabled, or none that can come, it would wait for ever: the
// run stops there, naming the place.
void Cpu::halt(uint32_t address, uint32_t size)
{
    const uint16_t cs = core_.reg16(UC_X86_REG_CS);
    const uint32_t after = address + size;
    const bool enabled = (core_.reg32(UC_X86_REG_EFLAGS) & FLAG_INTERRUPT) != 0;
    const std::string problem = pc_.wait_problem(enabled);
    if (!problem.empty()) {
        stop(RunEnd::check_failed,
             "HLT at " + far_text(cs, static_cast<uint16_t>(address - uint32_t{cs} * PARAGRAPH_BYTES)) + ": " +
                 problem);
        return;
    }
    time_.jump_to(pc_, pc_.next_timer_edge_clock());
    if (try_accept_irq(after))
        return;
    // The BIOS's own handler took it (or nothing was due yet): on after the
    // HLT, which the processor is not let run.
    start_address_ = after;
    resume_ = true;
    core_.stop();
}

// ---- The 8088's and 8086's bus -----------------------------------------------------

namespace {

constexpr uc_x86_reg WORD_REGISTERS[8] = {UC_X86_REG_AX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_BX,
                                          UC_X86_REG_SP, UC_X86_REG_BP, UC_X86_REG_SI, UC_X86_REG_DI};

bool odd_address(uint32_t offset) { return (offset & 1) != 0; }

// The segment register an instruction's `prefixes` name (the last one
// counts), else `otherwise`.
uc_x86_reg segment_overridden(const uint8_t* bytes, uint32_t prefixes, uc_x86_reg otherwise)
{
    for (uint32_t i = 0; i < prefixes; ++i) {
        if (bytes[i] == 0x26)
            otherwise = UC_X86_REG_ES;
        else if (bytes[i] == 0x2e)
            otherwise = UC_X86_REG_CS;
        else if (bytes[i] == 0x36)
            otherwise = UC_X86_REG_SS;
        else if (bytes[i] == 0x3e)
            otherwise = UC_X86_REG_DS;
    }
    return otherwise;
}

}  // namespace

uint64_t Cpu::bus_charge()
{
    const uint64_t clocks = bus_.eu_clock - bus_charged_;
    bus_charged_ = bus_.eu_clock;
    return clocks;
}

void Cpu::record_probe(uint32_t address, uint64_t clock)
{
    if (probe_entry_ || probe_return_) {
        IrqTiming& irq = irq_timings_.back();
        (probe_entry_ ? irq.entered : irq.returned) = clock;
        probe_entry_ = probe_return_ = false;
    }
    if (address != config_.probe_address)
        return;
    probe_starts_.push_back(clock);
    if (probe_starts_.size() >= config_.probe_starts)
        stop(RunEnd::probed, "");
}

// The 8 bytes from `address` on, as a script reads them.
void Cpu::script_bytes(uint32_t address, uint8_t* bytes)
{
    Memory& memory = pc_.memory();
    if (address <= MEMORY_BYTES - 8)
        std::memcpy(bytes, memory.data() + address, 8);
    else
        for (uint32_t i = 0; i < 8; ++i)
            bytes[i] = memory.read8(address + i);
}

uint16_t Cpu::memory_word(uc_x86_reg segment, uint16_t offset) const
{
    const uint32_t base = uint32_t{core_.reg16(segment)} * PARAGRAPH_BYTES;
    const Memory& memory = pc_.memory();
    // Both bytes within the segment: the offset wraps at 64 KiB.
    return static_cast<uint16_t>(memory.read8(base + offset) |
                                 memory.read8(base + static_cast<uint16_t>(offset + 1)) << 8);
}

// The memory operand a ModRM byte names: its offset and segment register
// (`prefixes` are the instruction's bytes before its opcode).
Cpu::Operand Cpu::modrm_operand(const uint8_t* bytes, uint32_t prefixes) const
{
    static constexpr uc_x86_reg BASE[8] = {UC_X86_REG_BX, UC_X86_REG_BX, UC_X86_REG_BP, UC_X86_REG_BP,
                                           UC_X86_REG_SI, UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_BX};
    const uint8_t modrm = bytes[prefixes + 1];
    const uint32_t mod = modrm >> 6;
    const uint32_t rm = modrm & 7;
    const uint8_t* displacement = bytes + prefixes + 2;
    Operand o;
    uint32_t offset = 0;
    if (mod == 0 && rm == 6) {
        offset = uint32_t{displacement[0]} | uint32_t{displacement[1]} << 8;
    } else {
        offset = core_.reg16(BASE[rm]);
        if (rm < 4)
            offset += core_.reg16((rm & 1) != 0 ? UC_X86_REG_DI : UC_X86_REG_SI);
        if (mod == 1)
            offset += static_cast<uint32_t>(static_cast<int8_t>(displacement[0]));
        else if (mod == 2)
            offset += uint32_t{displacement[0]} | uint32_t{displacement[1]} << 8;
    }
    o.offset = static_cast<uint16_t>(offset);
    o.segment = segment_overridden(bytes, prefixes,
                                   (rm == 2 || rm == 3 || (rm == 6 && mod != 0)) ? UC_X86_REG_SS : UC_X86_REG_DS);
    return o;
}

// Which of the instruction's addresses are odd, before it runs: the 8086
// moves a word at an odd address in two cycles and fetches a byte alone
// from one. (A conditional jump's target is known only after it.)
uint8_t Cpu::odd_addresses(uint32_t address, const uint8_t* bytes, uint32_t prefixes) const
{
    // Only the addresses the instruction moves a word at, so that the others
    // neither cost a register read nor split its remembered runs.
    const uint8_t op = bytes[prefixes];
    const uint8_t modrm = bytes[prefixes + 1];
    const uint32_t reg = (modrm >> 3) & 7;
    const bool memory = (modrm >> 6) != 3;
    const bool word = (op & 1) != 0 || op == 0x8c || op == 0x8e || op == 0xc4 || (op >= 0xd8 && op <= 0xdf);
    const bool stack = (op < 0x20 && (op & 6) == 6) || (op >= 0x50 && op <= 0x5f) || op == 0x8f || op == 0x9a ||
                       op == 0x9c || op == 0x9d || (op >= 0xc2 && op <= 0xc3) || (op >= 0xca && op <= 0xcf) ||
                       op == 0xe8 || (op == 0xff && reg >= 2 && reg != 4 && reg != 5);
    uint8_t odd = 0;
    uint16_t sp = 0;
    if (stack) {
        sp = core_.reg16(UC_X86_REG_SP);
        if (odd_address(sp))
            odd |= ODD_STACK;
    }
    if (word && ((op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf))) {
        if (odd_address(core_.reg16(UC_X86_REG_SI)))
            odd |= ODD_SOURCE;
        if (odd_address(core_.reg16(UC_X86_REG_DI)))
            odd |= ODD_DESTINATION;
    }
    if ((op == 0xed || op == 0xef) && odd_address(core_.reg16(UC_X86_REG_DX)))
        odd |= ODD_PORT;
    Operand operand;
    if (has_modrm(op) && memory) {
        operand = modrm_operand(bytes, prefixes);
        if (word && odd_address(operand.offset))
            odd |= ODD_OPERAND;
    }
    // Where it goes, if it jumps: relative to its end, an immediate, or a
    // word in memory.
    uint32_t target = 0;
    bool jumps = true;
    const uint32_t end = address + prefixes;
    switch (op) {
    case 0xeb: target = end + 2 + static_cast<uint32_t>(static_cast<int8_t>(bytes[prefixes + 1])); break;
    case 0xe8:
    case 0xe9: target = end + 3 + (uint32_t{bytes[prefixes + 1]} | uint32_t{bytes[prefixes + 2]} << 8); break;
    case 0x9a:
    case 0xea: target = bytes[prefixes + 1]; break;
    case 0xc2:
    case 0xc3:
    case 0xca:
    case 0xcb:
    case 0xcf: target = memory_word(UC_X86_REG_SS, sp); break;
    case 0xcc: target = pc_.memory().read8(3 * 4); break;
    case 0xce: target = pc_.memory().read8(4 * 4); break;
    case 0xcd: target = pc_.memory().read8(uint32_t{bytes[prefixes + 1]} * 4); break;
    case 0xff:
        if (reg < 2 || reg > 5)
            jumps = false;
        else if (memory)
            target = memory_word(operand.segment, operand.offset);
        else
            target = core_.reg16(WORD_REGISTERS[modrm & 7]);
        break;
    default: jumps = false;
    }
    if (jumps && odd_address(target))
        odd |= ODD_TARGET;
    return odd;
}

EuInstruction Cpu::script_inputs(uint32_t address, uint8_t* bytes)
{
    script_bytes(address, bytes);
    EuInstruction in;
    in.bytes = bytes;
    uint32_t at = 0;
    while (at < 4 && is_prefix(bytes[at]))
        ++at;
    const uint8_t op = bytes[at];
    if (at != 0 && (bytes[at - 1] == 0xf2 || bytes[at - 1] == 0xf3))
        in.count = core_.reg16(UC_X86_REG_CX);
    if (bus_.bus_bytes == 2)
        in.odd = odd_addresses(address, bytes, at);
    const uint8_t modrm = bytes[at + 1];
    const uint32_t reg = (modrm >> 3) & 7;
    if (op == 0xd2 || op == 0xd3) {
        in.count = core_.reg16(UC_X86_REG_CX) & 0xff;
    } else if (op == 0x99) {
        in.condition = (core_.reg16(UC_X86_REG_AX) & 0x8000) != 0;
    } else if (op == 0x37 || op == 0x3f) {
        const uint32_t flags = core_.reg16(UC_X86_REG_EFLAGS);
        in.condition = (flags & FLAG_AUXILIARY) != 0 || (core_.reg16(UC_X86_REG_AX) & 0x0f) > 9;
    } else if (op == 0xce) {
        in.condition = (core_.reg16(UC_X86_REG_EFLAGS) & FLAG_OVERFLOW) != 0;
    } else if ((op == 0xa6 || op == 0xa7 || op == 0xae || op == 0xaf) && in.count != 0) {
        // Whether this element's comparison ends a REPE (a difference) or a
        // REPNE (a match).
        const bool word = (op & 1) != 0;
        const uint16_t di = core_.reg16(UC_X86_REG_DI);
        uint16_t first = core_.reg16(UC_X86_REG_AX);
        if ((op & 8) == 0) {
            first = memory_word(segment_overridden(bytes, at, UC_X86_REG_DS), core_.reg16(UC_X86_REG_SI));
        }
        const uint16_t second = memory_word(UC_X86_REG_ES, di);
        const bool equal = word ? first == second : (first & 0xff) == (second & 0xff);
        const bool repne = bytes[at - 1] == 0xf2;
        in.condition = equal == repne;
    }
    if ((op == 0xf6 || op == 0xf7) && reg >= 4) {
        in.accumulator = core_.reg16(UC_X86_REG_AX);
        in.high = core_.reg16(UC_X86_REG_DX);
        const uint32_t rm = modrm & 7;
        if ((modrm >> 6) == 3) {
            if (op == 0xf7)
                in.source = core_.reg16(WORD_REGISTERS[rm]);
            else
                in.source = static_cast<uint16_t>(rm < 4 ? core_.reg16(WORD_REGISTERS[rm]) & 0xff
                                                         : core_.reg16(WORD_REGISTERS[rm - 4]) >> 8);
        } else {
            // The operand in memory, where the instruction will read it:
            // the microcode loop's time depends on its value.
            const Operand o = modrm_operand(bytes, at);
            const uint16_t word = memory_word(o.segment, o.offset);
            in.source = op == 0xf7 ? word : static_cast<uint16_t>(word & 0xff);
        }
    } else if (op == 0xd4 || op == 0xd5) {
        in.accumulator = core_.reg16(UC_X86_REG_AX);
    }
    return in;
}

uint64_t Cpu::run_on_bus(const Cost& cost, uint32_t address, uint32_t size)
{
    if (time_.cpu_clock() > bus_charged_) {
        // The PC ran on without the processor (a service, a wait jumped over).
        eu_idle_until(bus_, bus_.eu_clock + (time_.cpu_clock() - bus_charged_));
        bus_charged_ = bus_.eu_clock;
    }
    const BusPlan& p = cost.clocks.bus;
    if (p.conditional) {
        branch_pending_ = true;
        branch_address_ = address;
        script_bytes(address, branch_bytes_);
        return 0;
    }
    uint8_t bytes[8];
    EuInstruction in = script_inputs(address, bytes);
    if (p.rep) {
        // A repeated string instruction comes back to the hook for every
        // element, and once more with CX run out when the core tests it
        // again. Each element is timed at its own hook, so that an
        // interrupt taken between two elements finds the time as far as
        // the processor got; one that comes back to the instruction after
        // IRET starts it again, prefixes and all, as the 8088 does.
        const bool again = address == last_address_ && previous_ == &cost;
        const uint8_t op = p.prefixes <= SCRIPTED_PREFIXES ? bytes[p.prefixes] : 0;
        const bool stepped = (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
        if (again && in.count == 0)
            return 0;  // timed with the last element
        if (again && !stepped) {
            // No script for this form (more prefixes than a script reads):
            // the table's time for each further element.
            probe_start(address, bus_.eu_clock);
            eu_work(bus_, cost.clocks.clocks[model_index(config_.model)]);
            return bus_charge();
        }
        if (stepped)
            in.rep_step = again ? RepStep::next_element : RepStep::first_element;
    }
    const EuTimed t = run_instruction(*bus_cache_, bus_, in);
    if (t.length == 0) {
        // No script for this form yet: the rest of its bytes, then the
        // table's time.
        bus_.eu_clock = t.first_clock;
        for (uint32_t i = t.taken; i < size; ++i)
            eu_take(bus_);
        eu_work(bus_, cost.clocks.clocks[model_index(config_.model)]);
        if (p.jumps)
            eu_jump(bus_, (in.odd & ODD_TARGET) != 0);
    }
    probe_start(address, t.first_clock);
    return bus_charge();
}

void Cpu::finish_branch(bool taken, uint32_t target)
{
    branch_pending_ = false;
    EuInstruction in;
    in.bytes = branch_bytes_;
    in.taken = taken;
    if (bus_.bus_bytes == 2 && taken && odd_address(target))
        in.odd = ODD_TARGET;
    const EuTimed t = run_instruction(*bus_cache_, bus_, in);
    if (t.length == 0) {
        // No script for this form: its displacement, then a jump.
        eu_take(bus_);
        eu_work(bus_, 4);
        if (taken)
            eu_jump(bus_, (in.odd & ODD_TARGET) != 0);
    }
    probe_start(branch_address_, t.first_clock);
    const uint64_t cycles = bus_charge();
    if (!frames_.empty()) {
        PerModel<uint16_t> clocks = {};
        clocks[model_index(config_.model)] = static_cast<uint16_t>(cycles);
        frames_.back()->add_clocks(clocks);
    }
    spend_cycles(cycles);
}

void Cpu::sync_refresh()
{
    if (!on_bus_)
        return;
    const Pit& pit = pc_.pit();
    const uint32_t period = pit.channel1_period();
    if (period == 0) {
        set_refresh(bus_, 0, 0);
        return;
    }
    uint64_t next = pit.channel1_first();
    const uint64_t now = pc_.clock();
    if (next < now)
        next += (now - next + period - 1) / period * period;
    // The request in whole processor clocks (4 a timer clock at 4.77 MHz).
    const uint64_t scaled = time_.scaled_cpu_clock_at(pc_, next);
    set_refresh(bus_, (scaled + PIT_CLOCK_HZ - 1) / PIT_CLOCK_HZ,
                     static_cast<uint32_t>((uint64_t{period} * config_.clock_hz + PIT_CLOCK_HZ / 2) / PIT_CLOCK_HZ));
}

// The FLAGS image PUSHF left on the stack, with bits 12 to 15 as the
// configured processor reads them (Unicorn's core is a later processor).
void Cpu::pushed_flags_as_the_model_reads_them()
{
    const InstructionSet set = instruction_set(config_.model);
    if (set >= InstructionSet::i386)
        return;
    const uint32_t top = uint32_t{core_.reg16(UC_X86_REG_SS)} * PARAGRAPH_BYTES + core_.reg16(UC_X86_REG_SP);
    const uint16_t flags = pc_.memory().read16(top);
    pc_.memory().write16(top, set == InstructionSet::i80286 ? (flags & ~FLAGS_HIGH_NIBBLE) : (flags | FLAGS_HIGH_NIBBLE));
}

// The foreground waits for the timer: time runs on to the next event.
void Cpu::idle_jump()
{
    const bool enabled = (core_.reg32(UC_X86_REG_EFLAGS) & FLAG_INTERRUPT) != 0;
    if (!pc_.wait_can_end(enabled)) {
        // A wait that cannot end: stopped at once when the timer is
        // stopped, after as many turns as the PC allows any wait otherwise.
        if (pc_.next_timer_edge_clock() == NEVER || ++idle_without_interrupt_ > IDLE_HANG_LIMIT)
            stop(RunEnd::check_failed, pc_.wait_problem(enabled));
        return;
    }
    idle_without_interrupt_ = 0;
    time_.jump_to(pc_, pc_.next_timer_edge_clock());
    if (pc_.pic().deliverable())
        irq_check_ = true;
}

// ---- I/O -----------------------------------------------------------------------

uint8_t Cpu::on_in(uint16_t port)
{
    try {
        sync_time();
        return pc_.bus_in(port);
    } catch (const MachineFault& fault) {
        stop(RunEnd::fault, fault.message);
        return 0xFF;
    }
}

void Cpu::on_out(uint16_t port, uint8_t value)
{
    try {
        sync_time();
        pc_.bus_out(port, value);
        if (port == port::PIT_CONTROL || port == port::PIT_CHANNEL1)
            sync_refresh();
        if (pc_.pic().deliverable())
            irq_check_ = true;
    } catch (const MachineFault& fault) {
        stop(RunEnd::fault, fault.message);
    }
}

void Cpu::on_invalid()
{
    const uint16_t cs = core_.reg16(UC_X86_REG_CS);
    const uint16_t ip = core_.reg16(UC_X86_REG_IP);
    stop(RunEnd::fault, "invalid instruction at " + far_text(cs, ip));
}

// ---- Services ------------------------------------------------------------------

void Cpu::on_interrupt(uint32_t number)
{
    if (stopped_)
        return;
    try {
        call_service(number);
    } catch (const MachineFault& fault) {
        stop(RunEnd::fault, fault.message);
    } catch (const ProgramTerminated& ended) {
        restore_psp_vectors(pc_.memory());
        stop(RunEnd::ended_by_dos, ended.message());
    }
}

void Cpu::call_service(uint32_t number)
{
    ++interruptions_;
    sync_time();
    const uint16_t cs = core_.reg16(UC_X86_REG_CS);
    const uint16_t ip = core_.reg16(UC_X86_REG_IP);
    if (number == INT_DOS) {
        // DOS's own code for a critical error: its handler, reached by a
        // guest handler that hands the error on (the user's answer in AL),
        // and its return from the guest's handler.
        const uint32_t at = uint32_t{cs} * PARAGRAPH_BYTES + static_cast<uint16_t>(ip - 2);
        if (at == far_linear(DOS_CRITICAL_ERROR_HANDLER)) {
            core_.set_reg(UC_X86_REG_AX,
                          static_cast<uint16_t>((core_.reg16(UC_X86_REG_AX) & 0xFF00) | pc_.dos_critical_prompt()));
            return;
        }
        if (at == far_linear(DOS_CRITICAL_RETURN)) {
            finish_critical_read();
            return;
        }
    }
    if (irq_before_service(number, cs, ip))
        return;
    if (number == INT_DOS && pc_.take_pending_break(static_cast<uint8_t>(core_.reg16(UC_X86_REG_AX) >> 8))) {
        // DOS saw a Ctrl-C: it issues INT 23h before the call, and when the
        // handler returns with IRET it starts the call afresh.
        const FarPtr handler = pc_.memory().read_far(vector_linear(INT_CTRL_C));
        if (far_equal(handler, DOS_DEFAULT_BREAK_HANDLER)) {
            restore_psp_vectors(pc_.memory());
            stop(RunEnd::ended_by_dos, ProgramTerminated{pc_.clock(), INT_CTRL_C}.message());
            return;
        }
        pending_ = Pending{true, INT_CTRL_C, cs, static_cast<uint16_t>(ip - 2), false, false};
        core_.stop();
        return;
    }
    switch (number) {
    case INT_DOS: {
        const uint64_t reentries = pc_.dos_reentries();
        const uint8_t function = static_cast<uint8_t>(core_.reg16(UC_X86_REG_AX) >> 8);  // before the call changes AX
        const ServiceOutcome outcome = services_.dos();
        if (outcome.kind == ServiceOutcome::critical_error) {
            call_critical_handler(cs, ip);
            return;
        }
        if (outcome.kind == ServiceOutcome::program_ended)
            end_program(outcome.exit_code);
        else if (outcome.kind == ServiceOutcome::unknown_function)
            stop(RunEnd::fault, outcome.message);
        if (pc_.dos_reentries() != reentries && !stopped_) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "DOS was called from an interrupt handler while the interrupted code was inside DOS "
                          "(INT 21h function %02Xh)",
                          function);
            stop(RunEnd::check_failed, text);
        }
        break;
    }
    case INT_BIOS_TIME: {
        const ServiceOutcome outcome = services_.bios_time();
        if (outcome.kind == ServiceOutcome::unknown_function)
            stop(RunEnd::fault, outcome.message);
        break;
    }
    case INT_TERMINATE:
        end_program(0);
        break;
    default: {
        // A vector the program set to its own code: the processor enters
        // it as it does any INT n.
        const FarPtr handler = pc_.memory().read_far(vector_linear(static_cast<uint8_t>(number)));
        const uint32_t linear = far_linear(handler);
        if (linear >= uint32_t{PSP_SEGMENT} * PARAGRAPH_BYTES && linear < MEMORY_BYTES &&
            (handler.segment != 0 || handler.offset != 0)) {
            pending_ = Pending{true, static_cast<uint8_t>(number), cs, ip, false, false};
            pending_.software = true;
            core_.stop();
            break;
        }
        char text[96];
        std::snprintf(text, sizeof text, "INT %02Xh at %s, which the simulated PC has no service for", number,
                      far_text(cs, static_cast<uint16_t>(ip - 2)).c_str());
        stop(RunEnd::fault, text);
        break;
    }
    }
    if (!stopped_)
        guest_interrupt_from_pc(cs, ip);
    if (pc_.pic().deliverable())
        irq_check_ = true;
}

// ---- Critical errors -----------------------------------------------------------

namespace {

// The registers DOS keeps on the caller's stack while its INT 24h handler
// runs, in the order from the stack's top.
constexpr int CRITICAL_SAVED[] = {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX, UC_X86_REG_SI,
                                  UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_DS, UC_X86_REG_ES};
// And the rest that come back as they were.
constexpr int CRITICAL_KEPT[] = {UC_X86_REG_SS, UC_X86_REG_SP, UC_X86_REG_FLAGS};

}  // namespace

void Cpu::call_critical_handler(uint16_t cs, uint16_t ip)
{
    static_assert(std::size(CRITICAL_SAVED) + std::size(CRITICAL_KEPT) == sizeof(CriticalCall::regs) / 2);
    size_t i = 0;
    for (const int reg : CRITICAL_SAVED)
        critical_call_.regs[i++] = core_.reg16(reg);
    for (const int reg : CRITICAL_KEPT)
        critical_call_.regs[i++] = core_.reg16(reg);
    critical_call_.return_cs = cs;
    critical_call_.return_ip = ip;

    // On the caller's stack, as DOS leaves it: the INT 21h's frame, the
    // caller's registers; the INT 24h's own frame goes on top as the
    // handler is entered.
    const uint16_t ss = core_.reg16(UC_X86_REG_SS);
    uint16_t sp = core_.reg16(UC_X86_REG_SP);
    Memory& m = pc_.memory();
    const uint32_t base = uint32_t{ss} * PARAGRAPH_BYTES;
    const auto push = [&](uint16_t value) {
        sp = static_cast<uint16_t>(sp - 2);
        m.write16(base + sp, value);
    };
    push(core_.reg16(UC_X86_REG_FLAGS));
    push(cs);
    push(ip);
    for (size_t r = std::size(CRITICAL_SAVED); r-- > 0;)
        push(critical_call_.regs[r]);
    core_.set_reg(UC_X86_REG_SP, sp);

    const CriticalError& e = pc_.critical_error();
    core_.set_reg(UC_X86_REG_AX, static_cast<uint16_t>(e.ah << 8 | e.al));
    core_.set_reg(UC_X86_REG_DI, e.di);
    core_.set_reg(UC_X86_REG_BP, e.device.segment);
    core_.set_reg(UC_X86_REG_SI, e.device.offset);
    pending_ = Pending{true, INT_CRITICAL_ERROR, DOS_CRITICAL_RETURN.segment, DOS_CRITICAL_RETURN.offset, false, false};
    pending_.software = true;
    core_.stop();
}

void Cpu::finish_critical_read()
{
    const auto answer = static_cast<uint8_t>(core_.reg16(UC_X86_REG_AX));
    size_t i = 0;
    for (const int reg : CRITICAL_SAVED)
        core_.set_reg(reg, critical_call_.regs[i++]);
    for (const int reg : CRITICAL_KEPT)
        core_.set_reg(reg, critical_call_.regs[i++]);
    uint16_t error = 0;
    const int32_t got = pc_.resume_read(answer, &error);  // Abort throws
    if (got == READ_CALLS_GUEST) {
        call_critical_handler(critical_call_.return_cs, critical_call_.return_ip);
        return;
    }
    services_.return_read(got, error);
    core_.set_reg(UC_X86_REG_CS, critical_call_.return_cs);
    start_address_ = uint32_t{critical_call_.return_cs} * PARAGRAPH_BYTES + critical_call_.return_ip;
    previous_ = nullptr;
    resume_ = true;
    core_.stop();
}

}  // namespace sim
