#include "sim/cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "machine/pc_services.h"

namespace sim {

namespace {

// FLAGS bits the processor's interrupt entry clears, and the carry that
// DOS and the BIOS report failures in.
constexpr uint32_t FLAG_CARRY = 0x0001;
constexpr uint32_t FLAG_TRAP = 0x0100;
constexpr uint32_t FLAG_INTERRUPT = 0x0200;

// Cost::flags
constexpr uint8_t COST_KNOWN = 0x01;
constexpr uint8_t COST_SHADOW = 0x02;  // STI, MOV SS, POP SS: no interrupt before the next instruction
constexpr uint8_t COST_MOVES_SP = 0x04;  // writes SP or SS: the stack's depth is looked at after it

// The most SP moves within one stack from one instruction to the next.
constexpr int STACK_JUMP_BYTES = 512;

// Beyond 1 MiB a real-mode address reaches up to FFFF:FFFF.
constexpr uint32_t ADDRESS_LIMIT = MEMORY_BYTES + 0x10000;
// uc_emu_start's end address: one the program can never reach.
constexpr uint64_t NEVER_REACHED = 0xFFFFFFFFull;

// No handler of a program runs this long; one that has not sent its end
// of interrupt by then never will.
constexpr uint64_t IRQ_IN_SERVICE_LIMIT_CLOCKS = PIT_CLOCK_HZ;

// Idle turns in a row in which no interrupt could be taken before the run
// is stopped as a program that would wait for ever.
constexpr uint64_t IDLE_HANG_LIMIT_TURNS = 1000000;

// DOS error codes in AX with the carry set.
constexpr uint16_t DOS_ERROR_INVALID_FUNCTION = 0x01;
constexpr uint16_t DOS_ERROR_ACCESS_DENIED = 0x05;
constexpr uint16_t DOS_ERROR_INVALID_HANDLE = 0x06;
constexpr uint16_t DOS_ERROR_NO_MEMORY = 0x08;
constexpr uint16_t DOS_ERROR_INVALID_BLOCK = 0x09;
constexpr uint16_t DOS_ERROR_FILE_NOT_FOUND = 0x02;

// The PSP fields DOS fills in.
constexpr uint16_t PSP_INT20 = 0x00;
constexpr uint16_t PSP_TOP_SEGMENT = 0x02;
constexpr uint16_t PSP_SAVED_VECTOR_22 = 0x0A;
constexpr uint16_t PSP_ENVIRONMENT = 0x2C;
constexpr uint16_t PSP_TAIL_LENGTH = 0x80;
constexpr uint16_t PSP_TAIL = 0x81;
constexpr size_t TAIL_MAX = 126;
constexpr uint16_t COM_ENTRY = 0x100;
// The program's block: its whole segment.
constexpr uint16_t PROGRAM_BLOCK_PARAGRAPHS = 0x1000;
constexpr uint16_t STANDARD_OUTPUT = 1;
constexpr uint16_t STANDARD_ERROR = 2;

constexpr int FRAME_REGISTERS[] = {
    UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
    UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_CS,  UC_X86_REG_DS,  UC_X86_REG_ES,  UC_X86_REG_FS,
    UC_X86_REG_GS,  UC_X86_REG_SS,  UC_X86_REG_EFLAGS,
};
constexpr const char* FRAME_REGISTER_NAMES[] = {
    "EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP", "CS", "DS", "ES", "FS", "GS", "SS", "EFLAGS",
};
constexpr int FRAME_REGISTER_COUNT = sizeof FRAME_REGISTERS / sizeof FRAME_REGISTERS[0];
constexpr int FRAME_ESP = 7;
constexpr int FRAME_CS = 8;
constexpr int FRAME_SS = 13;
constexpr int FRAME_EFLAGS = 14;

struct Registers {
    uint64_t value[FRAME_REGISTER_COUNT] = {};

    void read(uc_engine* uc)
    {
        void* pointers[FRAME_REGISTER_COUNT];
        for (int i = 0; i < FRAME_REGISTER_COUNT; ++i) {
            value[i] = 0;
            pointers[i] = &value[i];
        }
        uc_reg_read_batch(uc, const_cast<int*>(FRAME_REGISTERS), pointers, FRAME_REGISTER_COUNT);
        for (uint64_t& v : value)
            v &= 0xFFFFFFFFu;
    }
};

uint32_t reg32(uc_engine* uc, int reg)
{
    uint64_t v = 0;
    uc_reg_read(uc, reg, &v);
    return static_cast<uint32_t>(v);
}

uint16_t reg16(uc_engine* uc, int reg)
{
    return static_cast<uint16_t>(reg32(uc, reg));
}

void set_reg(uc_engine* uc, int reg, uint32_t value)
{
    uint64_t v = value;
    uc_reg_write(uc, reg, &v);
}

// AH and AL halves of AX for a service's results.
void set_ax(uc_engine* uc, uint16_t value)
{
    set_reg(uc, UC_X86_REG_AX, value);
}

void hook_code(uc_engine*, uint64_t address, uint32_t size, void* cpu)
{
    static_cast<Cpu*>(cpu)->on_code(static_cast<uint32_t>(address), size);
}

void hook_interrupt(uc_engine*, uint32_t number, void* cpu)
{
    static_cast<Cpu*>(cpu)->on_interrupt(number);
}

uint32_t hook_in(uc_engine*, uint32_t port, int, void* cpu)
{
    return static_cast<Cpu*>(cpu)->on_in(static_cast<uint16_t>(port));
}

void hook_out(uc_engine*, uint32_t port, int, uint32_t value, void* cpu)
{
    static_cast<Cpu*>(cpu)->on_out(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

bool hook_invalid(uc_engine*, void* cpu)
{
    static_cast<Cpu*>(cpu)->on_invalid();
    return false;
}

std::string hex4(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
    return text;
}

std::string far_text(uint16_t segment, uint16_t offset)
{
    return hex4(segment) + ":" + hex4(offset);
}

}  // namespace

// An IRQ 0 handler (or any handler the processor entered) while it runs.
struct Cpu::Frame {
    Registers interrupted;      // as the handler must give them back
    uint32_t return_linear = 0;
    bool in_dos = false;
    bool irq = false;
    uint64_t instructions = 0;
    uint64_t clocks_386dx = 0;
    uint64_t clocks_386sx = 0;
    uint64_t clocks_486 = 0;
    // Stack use: the interrupted stack from its SP at the interrupt, and the
    // stacks the handler switches to, each from the first SP seen on it. A
    // switch shows as SS changing or SP jumping further than any push, pop
    // or frame of locals moves it.
    struct Stack {
        uint16_t ss;
        uint16_t top;
        uint16_t low;
    };
    static constexpr int MAX_STACKS = 4;
    Stack stacks[MAX_STACKS] = {};
    int stack_count = 0;
    int current_stack = 0;
    uint16_t last_ss = 0;
    uint16_t last_sp = 0;

    void sample_stack(uint16_t ss, uint16_t sp)
    {
        const bool ss_changed = ss != last_ss;
        last_ss = ss;
        if (ss_changed)
            return;  // MOV SS: SP is loaded by the next instruction
        const int delta = static_cast<int16_t>(static_cast<uint16_t>(sp - last_sp));
        last_sp = sp;
        Stack& cur = stacks[current_stack];
        if (cur.ss == ss && delta >= -STACK_JUMP_BYTES && delta <= STACK_JUMP_BYTES) {
            cur.low = std::min(cur.low, sp);
            return;
        }
        for (int i = 0; i < stack_count; ++i) {
            Stack& s = stacks[i];
            if (s.ss == ss && sp >= static_cast<uint16_t>(s.low - STACK_JUMP_BYTES) && sp <= s.top) {
                current_stack = i;
                s.low = std::min(s.low, sp);
                return;
            }
        }
        if (stack_count < MAX_STACKS) {
            current_stack = stack_count++;
            stacks[current_stack] = Stack{ss, sp, sp};
        }
    }
    uint32_t stack_bytes() const
    {
        uint32_t bytes = 0;
        for (int i = 0; i < stack_count; ++i)
            bytes += static_cast<uint16_t>(stacks[i].top - stacks[i].low);
        return bytes;
    }
};

uint32_t CpuStats::usual_instructions() const
{
    uint32_t best = 0;
    uint64_t best_count = 0;
    for (const auto& [instructions, path] : tick_paths) {
        if (path.count > best_count) {
            best = instructions;
            best_count = path.count;
        }
    }
    return best;
}

const TickPath* CpuStats::usual_path() const
{
    auto it = tick_paths.find(usual_instructions());
    return it == tick_paths.end() ? nullptr : &it->second;
}

uint32_t CpuStats::max_instructions() const
{
    return tick_paths.empty() ? 0 : tick_paths.rbegin()->first;
}

Cpu::Cpu(Pc& pc, const CpuConfig& config) : pc_(pc), config_(config), costs_(ADDRESS_LIMIT)
{
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc_) != UC_ERR_OK)
        uc_ = nullptr;
    if (uc_ != nullptr) {
        // Exits given as a list (none): a start then costs no flush of
        // translated code at the end address, and the processor is started
        // again for every interrupt it enters.
        uc_ctl_exits_enable(uc_);
        uc_mem_map_ptr(uc_, 0, MEMORY_BYTES, UC_PROT_ALL, pc_.memory().data());
        uc_mem_map(uc_, MEMORY_BYTES, ADDRESS_LIMIT - MEMORY_BYTES, UC_PROT_ALL);
        uc_hook hook;
        uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_code), this, 1, 0);
        uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&hook_interrupt), this, 1, 0);
        uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&hook_in), this, 1, 0, UC_X86_INS_IN);
        uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&hook_out), this, 1, 0, UC_X86_INS_OUT);
        uc_hook_add(uc_, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&hook_invalid), this, 1, 0);
    }
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_16, &handle) == CS_ERR_OK) {
        cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
        capstone_ = handle;
    }
    pc_.attach_processor();
}

Cpu::~Cpu()
{
    for (Frame* f : frames_)
        delete f;
    for (Frame* f : spare_frames_)
        delete f;
    if (uc_ != nullptr)
        uc_close(uc_);
    if (capstone_ != 0) {
        csh handle = capstone_;
        cs_close(&handle);
    }
}

// ---- Loading -------------------------------------------------------------------

bool Cpu::load_com(const std::vector<uint8_t>& image, const std::string& program_name,
                   const std::vector<std::string>& args, std::string* error)
{
    if (uc_ == nullptr || capstone_ == 0) {
        *error = "the processor emulator or the disassembler could not be started";
        return false;
    }
    if (image.empty() || image.size() > COM_MAX_BYTES) {
        *error = "a .COM program is 1 to " + std::to_string(COM_MAX_BYTES) + " bytes long; this one is " +
                 std::to_string(image.size());
        return false;
    }
    Memory& m = pc_.memory();
    const uint32_t psp = uint32_t{PSP_SEGMENT} * PARAGRAPH_BYTES;
    m.fill(psp, 0, 0x10000);
    m.write8(psp + PSP_INT20, 0xCD);
    m.write8(psp + PSP_INT20 + 1, 0x20);
    m.write16(psp + PSP_TOP_SEGMENT, ARENA_END_SEGMENT);
    // The vectors DOS restores when the program ends: termination, Ctrl-C,
    // critical error.
    for (unsigned v = 0; v < 3; ++v)
        m.write_far(psp + PSP_SAVED_VECTOR_22 + 4 * v, m.read_far(IVT_LINEAR + (0x22 + v) * 4));
    m.write16(psp + PSP_ENVIRONMENT, ENVIRONMENT_SEGMENT);

    std::string tail;
    for (const std::string& a : args)
        tail += " " + a;
    if (tail.size() > TAIL_MAX)
        tail.resize(TAIL_MAX);
    m.write8(psp + PSP_TAIL_LENGTH, static_cast<uint8_t>(tail.size()));
    m.write_block(psp + PSP_TAIL, reinterpret_cast<const uint8_t*>(tail.data()), tail.size());
    m.write8(psp + PSP_TAIL + static_cast<uint32_t>(tail.size()), '\r');

    // One variable, the end of the strings, a count of 1 and the program's
    // full name, as DOS 3 and later leave it.
    std::string env = "PATH=C:\\";
    env.push_back('\0');
    env.push_back('\0');
    env.push_back('\1');
    env.push_back('\0');
    env += "C:\\" + program_name;
    env.push_back('\0');
    m.write_block(uint32_t{ENVIRONMENT_SEGMENT} * PARAGRAPH_BYTES, reinterpret_cast<const uint8_t*>(env.data()),
                  env.size());

    m.write_block(psp + COM_ENTRY, image.data(), image.size());
    // A return from the program's outermost level goes to PSP:0000, INT 20h.
    m.write16(psp + 0xFFFE, 0x0000);

    for (int reg : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
        set_reg(uc_, reg, PSP_SEGMENT);
    for (int reg : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                    UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_FS, UC_X86_REG_GS})
        set_reg(uc_, reg, 0);
    set_reg(uc_, UC_X86_REG_ESP, 0xFFFE);
    set_reg(uc_, UC_X86_REG_EFLAGS, 0x0002 | FLAG_INTERRUPT);
    start_address_ = psp + COM_ENTRY;
    return true;
}

// ---- Running -------------------------------------------------------------------

RunResult Cpu::run()
{
    while (!stopped_) {
        const uc_err err = uc_emu_start(uc_, start_address_, NEVER_REACHED, 0, 0);
        if (stopped_)
            break;
        if (err != UC_ERR_OK) {
            const uint16_t cs = reg16(uc_, UC_X86_REG_CS);
            const uint16_t ip = reg16(uc_, UC_X86_REG_IP);
            stop(RunEnd::fault, std::string("the processor stopped near ") + far_text(cs, ip) + ": " + uc_strerror(err));
            break;
        }
        if (!pending_.active) {
            stop(RunEnd::fault, "the processor stopped for no reason it gave");
            break;
        }
        enter_handler();
    }
    sync_time();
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
    uc_emu_stop(uc_);
}

const Cpu::Cost& Cpu::cost_at(uint32_t address)
{
    Cost& cost = costs_[address < ADDRESS_LIMIT ? address : 0];
    if (cost.flags & COST_KNOWN)
        return cost;
    uint8_t bytes[16] = {};
    for (uint32_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = pc_.memory().read8(address + i);
    cs_insn* insn = nullptr;
    InstructionClocks clocks{3, 2, 0, 0, 0};
    bool shadow = false;
    bool moves_sp = true;
    if (cs_disasm(capstone_, bytes, sizeof bytes, address, 1, &insn) == 1) {
        moves_sp = false;
        clocks = instruction_clocks(*insn);
        const cs_x86& x = insn->detail->x86;
        shadow = insn->id == X86_INS_STI ||
                 ((insn->id == X86_INS_MOV || insn->id == X86_INS_POP) && x.op_count > 0 &&
                  x.operands[0].type == X86_OP_REG && x.operands[0].reg == X86_REG_SS);
        cs_regs read, written;
        uint8_t read_count = 0, written_count = 0;
        if (cs_regs_access(capstone_, insn, read, &read_count, written, &written_count) == CS_ERR_OK) {
            for (uint8_t i = 0; i < written_count; ++i)
                if (written[i] == X86_REG_SP || written[i] == X86_REG_ESP || written[i] == X86_REG_SS)
                    moves_sp = true;
        } else {
            moves_sp = true;
        }
        cs_free(insn, 1);
    }
    cost.i386 = clocks.i386;
    cost.i486 = clocks.i486;
    cost.dword_transfers = clocks.dword_transfers;
    cost.taken_i386 = clocks.taken_i386;
    cost.taken_i486 = clocks.taken_i486;
    cost.cycles = static_cast<uint16_t>(clocks_for(clocks, config_.model));
    cost.taken = config_.model == CpuModel::i486 ? clocks.taken_i486 : clocks.taken_i386;
    cost.flags = static_cast<uint8_t>(COST_KNOWN | (shadow ? COST_SHADOW : 0) | (moves_sp ? COST_MOVES_SP : 0));
    return cost;
}

void Cpu::spend_cycles(uint64_t cycles)
{
    cycle_fraction_ += cycles * PIT_CLOCK_HZ;
    if (cycle_fraction_ < config_.clock_hz)
        return;
    const uint64_t clocks = cycle_fraction_ / config_.clock_hz;
    cycle_fraction_ -= clocks * config_.clock_hz;
    timer_clocks_owed_ += clocks;
    if (pc_.clock() + timer_clocks_owed_ >= pc_.next_event_clock()) {
        sync_time();
        if (pc_.pic().deliverable())
            irq_check_ = true;
        else if (pc_.pic().in_service() && pc_.clock() - irq_accepted_at_ > IRQ_IN_SERVICE_LIMIT_CLOCKS)
            stop(RunEnd::check_failed,
                 "IRQ 0 has been in service for a second: the handler sent no end of interrupt, and the timer "
                 "and everything below it stand still");
    }
}

void Cpu::sync_time()
{
    if (timer_clocks_owed_ == 0)
        return;
    const uint64_t clocks = timer_clocks_owed_;
    timer_clocks_owed_ = 0;
    pc_.advance(clocks);
}

void Cpu::on_code(uint32_t address, uint32_t size)
{
    if (stopped_)
        return;
    // The previous instruction was a conditional jump, and it went.
    if (previous_ != nullptr && previous_->taken != 0 && address != next_address_) {
        spend_cycles(previous_->taken);
        if (!frames_.empty()) {
            Frame& f = *frames_.back();
            f.clocks_386dx += previous_->taken_i386;
            f.clocks_386sx += previous_->taken_i386;
            f.clocks_486 += previous_->taken_i486;
        }
    }
    if (!frames_.empty() && address == frames_.back()->return_linear && frame_returned(*frames_.back())) {
        finish_frame();
        if (stopped_)
            return;
    }
    const bool shadow = previous_ != nullptr && (previous_->flags & COST_SHADOW) != 0;
    if (irq_check_ && !shadow && try_accept_irq(address))
        return;

    const Cost& cost = cost_at(address);
    ++stats_.instructions;
    if (!frames_.empty()) {
        Frame& f = *frames_.back();
        ++f.instructions;
        f.clocks_386dx += cost.i386;
        f.clocks_386sx += cost.i386 + 2u * cost.dword_transfers;
        f.clocks_486 += cost.i486;
        // Stack depth, sampled after every instruction that moves the stack.
        if (previous_ == nullptr || (previous_->flags & COST_MOVES_SP) != 0)
            f.sample_stack(reg16(uc_, UC_X86_REG_SS), reg16(uc_, UC_X86_REG_SP));
    }
    next_address_ = address + size;
    previous_ = &cost;
    spend_cycles(cost.cycles);

    if (address >= config_.idle_begin && address < config_.idle_end && !irq_check_)
        idle_jump();
}

// The foreground waits for the timer: time runs on to the next event.
void Cpu::idle_jump()
{
    const bool enabled = (reg32(uc_, UC_X86_REG_EFLAGS) & FLAG_INTERRUPT) != 0;
    if (!enabled || pc_.pic().in_service() || (pc_.pic().mask() & 0x01) != 0) {
        if (++idle_without_interrupt_ > IDLE_HANG_LIMIT_TURNS)
            stop(RunEnd::check_failed,
                 std::string("the program waits for an interrupt that cannot come (") +
                     (!enabled ? "interrupts disabled"
                      : pc_.pic().in_service() ? "IRQ 0 still in service, no end of interrupt was sent"
                                              : "IRQ 0 masked") +
                     "): it would wait for ever");
        return;
    }
    idle_without_interrupt_ = 0;
    const uint64_t next = pc_.next_timer_edge_clock();
    if (next == NEVER) {
        stop(RunEnd::check_failed,
             "the program waits for the timer, but timer channel 0 is stopped (control word without a count)");
        return;
    }
    sync_time();
    if (next > pc_.clock()) {
        timer_clocks_owed_ = next - pc_.clock();
        cycle_fraction_ = 0;
        sync_time();
    }
    if (pc_.pic().deliverable())
        irq_check_ = true;
}

bool Cpu::try_accept_irq(uint32_t address)
{
    if (!pc_.pic().deliverable()) {
        irq_check_ = false;
        return false;
    }
    if ((reg32(uc_, UC_X86_REG_EFLAGS) & FLAG_INTERRUPT) == 0)
        return false;  // looked at again before every instruction until IF is set
    irq_check_ = false;
    sync_time();
    const bool native = pc_.vector8_native();
    pc_.accept_irq0();
    irq_accepted_at_ = pc_.clock();
    if (native)
        return false;
    const uint16_t cs = reg16(uc_, UC_X86_REG_CS);
    pending_ = Pending{true, 8, cs, static_cast<uint16_t>(address - uint32_t{cs} * PARAGRAPH_BYTES), false, true};
    uc_emu_stop(uc_);
    return true;
}

// Enters the pending handler as the processor's interrupt entry does.
void Cpu::enter_handler()
{
    const Pending p = pending_;
    pending_.active = false;

    Frame* f;
    if (spare_frames_.empty()) {
        f = new Frame;
    } else {
        f = spare_frames_.back();
        spare_frames_.pop_back();
        *f = Frame();
    }
    f->interrupted.read(uc_);
    // The interrupted code resumes at the return address, whatever EIP the
    // stopped processor shows.
    f->interrupted.value[FRAME_CS] = p.return_cs;
    f->return_linear = uint32_t{p.return_cs} * PARAGRAPH_BYTES + p.return_ip;
    f->in_dos = p.in_dos;
    f->irq = p.irq;

    const uint16_t ss = static_cast<uint16_t>(f->interrupted.value[FRAME_SS]);
    const uint32_t esp = static_cast<uint32_t>(f->interrupted.value[FRAME_ESP]);
    const uint32_t eflags = static_cast<uint32_t>(f->interrupted.value[FRAME_EFLAGS]);
    const uint16_t sp = static_cast<uint16_t>(esp);
    Memory& m = pc_.memory();
    const uint32_t base = uint32_t{ss} * PARAGRAPH_BYTES;
    m.write16(base + static_cast<uint16_t>(sp - 2), static_cast<uint16_t>(eflags));
    m.write16(base + static_cast<uint16_t>(sp - 4), p.return_cs);
    m.write16(base + static_cast<uint16_t>(sp - 6), p.return_ip);
    set_reg(uc_, UC_X86_REG_ESP, (esp & 0xFFFF0000u) | static_cast<uint16_t>(sp - 6));
    set_reg(uc_, UC_X86_REG_EFLAGS, eflags & ~(FLAG_INTERRUPT | FLAG_TRAP));
    const FarPtr handler = m.read_far(IVT_LINEAR + p.vector * 4u);
    if (handler.segment != p.return_cs)
        set_reg(uc_, UC_X86_REG_CS, handler.segment);
    start_address_ = far_linear(handler);

    f->stacks[0] = Frame::Stack{ss, sp, static_cast<uint16_t>(sp - 6)};
    f->stack_count = 1;
    f->last_ss = ss;
    f->last_sp = static_cast<uint16_t>(sp - 6);
    f->clocks_386dx = INTERRUPT_ACCEPT_CLOCKS.i386;
    f->clocks_386sx = INTERRUPT_ACCEPT_CLOCKS.i386;
    f->clocks_486 = INTERRUPT_ACCEPT_CLOCKS.i486;
    const uint32_t accept = clocks_for(INTERRUPT_ACCEPT_CLOCKS, config_.model);
    if (p.irq) {
        stats_.channel0_period_clocks = pc_.pit().channel0_period_clocks();
    }
    if (f->in_dos)
        pc_.enter_dos_busy();
    frames_.push_back(f);
    previous_ = nullptr;
    spend_cycles(accept);
}

bool Cpu::frame_returned(const Frame& frame)
{
    return reg16(uc_, UC_X86_REG_SS) == static_cast<uint16_t>(frame.interrupted.value[FRAME_SS]) &&
           reg32(uc_, UC_X86_REG_ESP) == static_cast<uint32_t>(frame.interrupted.value[FRAME_ESP]);
}

void Cpu::finish_frame()
{
    Frame* f = frames_.back();
    frames_.pop_back();
    if (f->in_dos)
        pc_.leave_dos_busy();
    Registers now;
    now.read(uc_);
    for (int i = 0; i < FRAME_REGISTER_COUNT; ++i) {
        if (now.value[i] != f->interrupted.value[i]) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "the IRQ 0 handler changed %s of the code it interrupted at %s (%08" PRIX64 " before, %08" PRIX64
                          " after)",
                          FRAME_REGISTER_NAMES[i],
                          far_text(static_cast<uint16_t>(f->interrupted.value[FRAME_CS]),
                                   static_cast<uint16_t>(f->return_linear - f->interrupted.value[FRAME_CS] * 16))
                              .c_str(),
                          f->interrupted.value[i], now.value[i]);
            spare_frames_.push_back(f);
            stop(RunEnd::check_failed, text);
            return;
        }
    }
    if (f->irq) {
        ++stats_.ticks;
        TickPath& path = stats_.tick_paths[static_cast<uint32_t>(f->instructions)];
        if (path.count++ == 0) {
            path.clocks_386dx = static_cast<uint32_t>(f->clocks_386dx);
            path.clocks_386sx = static_cast<uint32_t>(f->clocks_386sx);
            path.clocks_486 = static_cast<uint32_t>(f->clocks_486);
        }
        const uint32_t depth = f->stack_bytes();
        stats_.stack_bytes_max = std::max(stats_.stack_bytes_max, depth);
    }
    if (!frames_.empty()) {
        Frame& outer = *frames_.back();
        outer.instructions += f->instructions;
        outer.clocks_386dx += f->clocks_386dx;
        outer.clocks_386sx += f->clocks_386sx;
        outer.clocks_486 += f->clocks_486;
    }
    spare_frames_.push_back(f);
    irq_check_ = pc_.pic().deliverable();
}

// ---- I/O -----------------------------------------------------------------------

uint8_t Cpu::on_in(uint16_t port)
{
    sync_time();
    return pc_.bus_in(port);
}

void Cpu::on_out(uint16_t port, uint8_t value)
{
    sync_time();
    pc_.bus_out(port, value);
    if (pc_.pic().deliverable())
        irq_check_ = true;
}

void Cpu::on_invalid()
{
    const uint16_t cs = reg16(uc_, UC_X86_REG_CS);
    const uint16_t ip = reg16(uc_, UC_X86_REG_IP);
    stop(RunEnd::fault, "invalid instruction at " + far_text(cs, ip));
}

// ---- Services ------------------------------------------------------------------

void Cpu::set_carry(bool on)
{
    uint32_t eflags = reg32(uc_, UC_X86_REG_EFLAGS);
    eflags = on ? (eflags | FLAG_CARRY) : (eflags & ~FLAG_CARRY);
    set_reg(uc_, UC_X86_REG_EFLAGS, eflags);
}

std::string Cpu::read_asciiz(uint16_t segment, uint16_t offset, char terminator, size_t limit) const
{
    std::string text;
    const uint32_t base = uint32_t{segment} * PARAGRAPH_BYTES;
    for (size_t i = 0; i < limit; ++i) {
        const char c = static_cast<char>(pc_.memory().read8(base + static_cast<uint16_t>(offset + i)));
        if (c == terminator)
            break;
        text.push_back(c);
    }
    return text;
}

void Cpu::on_interrupt(uint32_t number)
{
    if (stopped_)
        return;
    sync_time();
    const uint16_t cs = reg16(uc_, UC_X86_REG_CS);
    const uint16_t ip = reg16(uc_, UC_X86_REG_IP);
    if (number == INT_DOS || number == INT_BIOS_TIME) {
        // The service would enable interrupts: a waiting IRQ 0 comes first,
        // and its handler returns to the INT instruction.
        if (pc_.services_enable_interrupts() && pc_.pic().deliverable()) {
            const bool native = pc_.vector8_native();
            pc_.accept_irq0();
            irq_accepted_at_ = pc_.clock();
            if (!native) {
                pending_ = Pending{true, 8, cs, static_cast<uint16_t>(ip - 2), number == INT_DOS, true};
                uc_emu_stop(uc_);
                return;
            }
        }
    }
    if (number == INT_DOS && pc_.take_pending_break()) {
        // DOS saw a Ctrl-C: it issues INT 23h before the call, and when the
        // handler returns with IRET it starts the call afresh.
        const FarPtr handler = pc_.memory().read_far(IVT_LINEAR + INT_CTRL_C * 4u);
        if (far_equal(handler, DOS_DEFAULT_BREAK_HANDLER)) {
            restore_psp_vectors();
            char text[96];
            std::snprintf(text, sizeof text, "ended by DOS at a Ctrl-C (INT %02Xh) at clock %llu", INT_CTRL_C,
                          static_cast<unsigned long long>(pc_.clock()));
            stop(RunEnd::ended_by_dos, text);
            return;
        }
        pending_ = Pending{true, INT_CTRL_C, cs, static_cast<uint16_t>(ip - 2), false, false};
        uc_emu_stop(uc_);
        return;
    }
    switch (number) {
    case INT_DOS: {
        const uint64_t reentries = pc_.dos_reentries();
        const std::string function = hex4(reg16(uc_, UC_X86_REG_AX)).substr(0, 2);  // AH, before the call changes AX
        dos_service();
        if (pc_.dos_reentries() != reentries && !stopped_)
            stop(RunEnd::check_failed,
                 "DOS was called from an interrupt handler while the interrupted code was inside DOS (INT 21h "
                 "function " + function + "h)");
        break;
    }
    case INT_BIOS_TIME:
        bios_time_service();
        break;
    case 0x20:
        end_program(0);
        break;
    default: {
        char text[96];
        std::snprintf(text, sizeof text, "INT %02Xh at %s, which the simulated PC has no service for", number,
                      far_text(cs, static_cast<uint16_t>(ip - 2)).c_str());
        stop(RunEnd::fault, text);
        break;
    }
    }
    if (pc_.pic().deliverable())
        irq_check_ = true;
}

void Cpu::dos_service()
{
    uc_engine* uc = uc_;
    const uint16_t ax = reg16(uc, UC_X86_REG_AX);
    const uint8_t ah = static_cast<uint8_t>(ax >> 8);
    const uint8_t al = static_cast<uint8_t>(ax);
    const uint16_t bx = reg16(uc, UC_X86_REG_BX);
    const uint16_t cx = reg16(uc, UC_X86_REG_CX);
    const uint16_t dx = reg16(uc, UC_X86_REG_DX);
    const uint16_t ds = reg16(uc, UC_X86_REG_DS);
    const uint16_t es = reg16(uc, UC_X86_REG_ES);
    switch (ah) {
    case DOS_PRINT_STRING: {
        const std::string text = read_asciiz(ds, dx, '$', 0xFFFF);
        pc_.console_write(text.data(), text.size(), DOS_PRINT_STRING);
        set_ax(uc, static_cast<uint16_t>((ax & 0xFF00) | '$'));
        break;
    }
    case DOS_SET_VECTOR:
        pc_.set_vector(al, FarPtr{dx, ds});
        break;
    case DOS_SET_DATE: {
        pc_.set_date(cx, static_cast<uint8_t>(dx >> 8), static_cast<uint8_t>(dx));
        const bool accepted = pc_.dos().set_date_calls().back().accepted;
        set_ax(uc, static_cast<uint16_t>((ax & 0xFF00) | (accepted ? 0x00 : 0xFF)));
        break;
    }
    case DOS_SET_TIME: {
        pc_.set_time(static_cast<uint8_t>(cx >> 8), static_cast<uint8_t>(cx), static_cast<uint8_t>(dx >> 8),
                     static_cast<uint8_t>(dx));
        const bool accepted = pc_.dos().set_time_calls().back().accepted;
        set_ax(uc, static_cast<uint16_t>((ax & 0xFF00) | (accepted ? 0x00 : 0xFF)));
        break;
    }
    case DOS_GET_VECTOR: {
        const FarPtr v = pc_.get_vector(al);
        set_reg(uc, UC_X86_REG_ES, v.segment);
        set_reg(uc, UC_X86_REG_BX, v.offset);
        break;
    }
    case DOS_OPEN: {
        const std::string path = read_asciiz(ds, dx, '\0', 0xFFFF);
        if ((al & 0x07) != 0) {
            pc_.dos_call(ah);  // the simulated DOS opens for reading only
            set_ax(uc, DOS_ERROR_ACCESS_DENIED);
            set_carry(true);
            break;
        }
        const int handle = pc_.file_open(path.c_str());
        set_ax(uc, handle >= 0 ? static_cast<uint16_t>(handle) : DOS_ERROR_FILE_NOT_FOUND);
        set_carry(handle < 0);
        break;
    }
    case DOS_CLOSE: {
        pc_.file_close(bx);
        const bool ok = pc_.dos().resource_log().back().kind == ResourceKind::close;
        if (!ok)
            set_ax(uc, DOS_ERROR_INVALID_HANDLE);
        set_carry(!ok);
        break;
    }
    case DOS_READ: {
        const int32_t got = pc_.file_read(bx, FarPtr{dx, ds}, cx);
        set_ax(uc, got >= 0 ? static_cast<uint16_t>(got) : DOS_ERROR_ACCESS_DENIED);
        set_carry(got < 0);
        break;
    }
    case DOS_WRITE: {
        if (bx != STANDARD_OUTPUT && bx != STANDARD_ERROR) {
            pc_.dos_call(ah);
            set_ax(uc, DOS_ERROR_ACCESS_DENIED);
            set_carry(true);
            break;
        }
        std::string text(cx, '\0');
        const uint32_t base = uint32_t{ds} * PARAGRAPH_BYTES;
        for (uint16_t i = 0; i < cx; ++i)
            text[i] = static_cast<char>(pc_.memory().read8(base + static_cast<uint16_t>(dx + i)));
        pc_.console_write(text.data(), text.size());
        set_ax(uc, cx);
        set_carry(false);
        break;
    }
    case DOS_ALLOCATE: {
        FarPtr block{};
        if (pc_.alloc(uint32_t{bx} * PARAGRAPH_BYTES, &block)) {
            set_ax(uc, block.segment);
            set_carry(false);
        } else {
            set_ax(uc, DOS_ERROR_NO_MEMORY);
            set_reg(uc, UC_X86_REG_BX, pc_.dos().largest_free_bytes() / PARAGRAPH_BYTES);
            set_carry(true);
        }
        break;
    }
    case DOS_FREE: {
        pc_.free(FarPtr{0, es});
        const bool ok = pc_.dos().resource_log().back().kind == ResourceKind::free;
        if (!ok)
            set_ax(uc, DOS_ERROR_INVALID_BLOCK);
        set_carry(!ok);
        break;
    }
    case DOS_RESIZE_BLOCK:
        // The program's own block is its segment; the arena lies above it.
        pc_.dos_call(ah);
        if (es == PSP_SEGMENT && bx <= PROGRAM_BLOCK_PARAGRAPHS) {
            set_carry(false);
        } else {
            set_ax(uc, es == PSP_SEGMENT ? DOS_ERROR_NO_MEMORY : DOS_ERROR_INVALID_BLOCK);
            set_reg(uc, UC_X86_REG_BX, PROGRAM_BLOCK_PARAGRAPHS);
            set_carry(true);
        }
        break;
    case DOS_EXIT:
        pc_.dos_call(ah);
        end_program(al);
        break;
    default:
        pc_.dos_call(ah);
        set_ax(uc, DOS_ERROR_INVALID_FUNCTION);
        set_carry(true);
        stop(RunEnd::fault, "INT 21h function " + hex4(ax).substr(0, 2) + "h, which the simulated DOS does not have");
        break;
    }
}

void Cpu::bios_time_service()
{
    const uint16_t ax = reg16(uc_, UC_X86_REG_AX);
    const uint8_t ah = static_cast<uint8_t>(ax >> 8);
    if (ah == BIOS_READ_RTC_TIME) {
        RtcReading reading{};
        if (pc_.read_rtc(&reading)) {
            set_reg(uc_, UC_X86_REG_CX, static_cast<uint16_t>((reading.hours_bcd << 8) | reading.minutes_bcd));
            set_reg(uc_, UC_X86_REG_DX, static_cast<uint16_t>(reading.seconds_bcd << 8));
            set_carry(false);
        } else {
            set_carry(true);
        }
        return;
    }
    if (ah == BIOS_READ_RTC_DATE) {
        RtcDateReading reading{};
        if (pc_.read_rtc_date(&reading)) {
            set_reg(uc_, UC_X86_REG_CX, static_cast<uint16_t>((reading.century_bcd << 8) | reading.year_bcd));
            set_reg(uc_, UC_X86_REG_DX, static_cast<uint16_t>((reading.month_bcd << 8) | reading.day_bcd));
            set_carry(false);
        } else {
            set_carry(true);
        }
        return;
    }
    stop(RunEnd::fault, "INT 1Ah function " + hex4(ax).substr(0, 2) + "h, which the simulated BIOS does not have");
}

void Cpu::end_program(int code)
{
    restore_psp_vectors();
    stop(RunEnd::exited, "", code & 0xFF);
}

// DOS puts back the vectors it saved in the PSP when a program ends.
void Cpu::restore_psp_vectors()
{
    Memory& m = pc_.memory();
    const uint32_t psp = uint32_t{PSP_SEGMENT} * PARAGRAPH_BYTES;
    for (unsigned v = 0; v < 3; ++v)
        m.write_far(IVT_LINEAR + (0x22 + v) * 4, m.read_far(psp + PSP_SAVED_VECTOR_22 + 4 * v));
}

// ---- The link map ----------------------------------------------------------------

bool find_function_in_map(const std::string& map_text, const std::string& name, uint16_t segment, uint32_t* begin,
                          uint32_t* end)
{
    // ld.lld: "     VMA      LMA     Size Align Out     In      Symbol", a
    // symbol's line ending in its demangled name.
    std::istringstream in(map_text);
    std::string line;
    const std::string want = name + "()";
    while (std::getline(in, line)) {
        const size_t at = line.rfind(want);
        if (at == std::string::npos || at + want.size() != line.size() || (at > 0 && line[at - 1] != ' '))
            continue;
        unsigned long vma = 0, lma = 0, size = 0;
        if (std::sscanf(line.c_str(), "%lx %lx %lx", &vma, &lma, &size) != 3)
            continue;
        *begin = uint32_t{segment} * PARAGRAPH_BYTES + static_cast<uint32_t>(vma);
        *end = *begin + static_cast<uint32_t>(size);
        return size != 0;
    }
    return false;
}

}  // namespace sim
