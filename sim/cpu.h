// An emulated x86 processor in real mode bound to the simulated PC, so that
// a DOS program's own binary runs on the same devices and services as the
// host build of the program. It is one of the PC generations' processors
// (sim/cpu_model.h), at a clock rate of its own.
//
// - Memory: the PC's 1 MiB is the processor's memory, shared byte for byte.
// - I/O: IN and OUT go to the PC's bus (the 8254, the 8259, port 61h).
// - INT 21h and INT 1Ah go to the PC's DOS and BIOS services
//   (sim/cpu_services.h); INT 20h and INT 21h function 4Ch end the program.
// - IRQ 0 and IRQ 1 are accepted at an instruction boundary when the
//   guest's IF is set and the 8259 lets them through (not in the shadow of
//   STI, MOV SS or POP SS). With vector 8 or 9 at the BIOS's handler the PC
//   runs that itself; a guest handler is entered as the processor does it:
//   FLAGS, CS and IP pushed, IF and TF cleared, CS:IP from the vector
//   table. The guest's INT 1Bh, which the BIOS keyboard handler issues on
//   Ctrl-Break, is entered the same way once the PC's handler is done.
// - DOS and the BIOS run their services with interrupts enabled: an IRQ 0
//   pending when the guest calls one is accepted first (the handler then
//   returns to the INT instruction, and for a DOS call DOS counts as busy
//   while it runs).
// - Virtual time passes with every instruction by its clock count on the
//   chosen processor at the chosen clock rate, so a tick that is too slow
//   for the rate loses interrupts as on the real machine. On the 8088 and
//   the 8086 the time comes from their bus unit (sim/bus_unit.h) running
//   each instruction's microcode script (sim/eu_scripts.h): the prefetch
//   queue, code and data sharing 4-clock bus cycles, the XT's I/O wait
//   state, the interrupt acknowledge cycles and the memory refresh that
//   timer 1 asks of DMA channel 0. The later processors count each
//   instruction's clocks from their manuals' tables (sim/clock_table.h).
//   When the foreground's busy-wait for the timer (an address range given
//   by the caller) goes round again, time runs on to the next timer event
//   at once, which changes no result, only how many turns the loop makes.
//
// The files it is made of: sim/cpu_unicorn.h (the Unicorn binding),
// sim/com_loader.h (the .COM program's PSP, environment and image),
// sim/cpu_time.h (virtual time), cpu_irq.cpp (interrupt delivery),
// sim/handler_checks.h (the handler checks and figures), sim/cpu_services.h
// (the INT 21h and INT 1Ah registers); this file runs them.
//
// Checks made as it runs (a violation stops the run with one line):
// - every instruction is one the chosen processor has (its instruction set:
//   no 80186 instruction on an 8088 or 8086, no 80286 one on an 80186, no
//   386 one, 32-bit registers, FS, GS or operand- and address-size prefixes
//   included, below a 386, no 486 one on a 386);
// - every IRQ 0 handler returns the interrupted code all its general,
//   segment and flags registers unchanged;
// - no DOS call from a handler while the interrupted code is inside DOS;
// - no IRQ 0 left in service for a second (a handler without its end of
//   interrupt, which would leave the machine's timer dead);
// - and the PC's own faults (sim/pc.h), which end the run the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <memory>
#include <vector>

#include "sim/clock_table.h"
#include "sim/cpu_model.h"
#include "sim/cpu_services.h"
#include "sim/cpu_time.h"
#include "sim/cpu_unicorn.h"
#include "sim/handler_checks.h"
#include "sim/pc.h"
#include "sim/eu_scripts.h"

namespace sim {

struct CpuConfig {
    CpuModel model = CpuModel::i386dx;
    uint32_t clock_hz = 0;  // 0: the model's usual clock
    // Linear addresses [idle_begin, idle_end) of the foreground's wait for
    // the timer; empty for none.
    uint32_t idle_begin = 0;
    uint32_t idle_end = 0;

    // For measurements: the processor clocks at which the instruction at
    // linear `probe_address` starts (its first byte leaves the queue on the
    // 8088 and 8086), and the run stopped after `probe_starts` of them;
    // with `probe_irqs`, the clocks of every IRQ 0's acceptance, its
    // handler's first instruction and the interrupted code's next one.
    uint32_t probe_address = UINT32_MAX;
    uint32_t probe_starts = 0;
    bool probe_irqs = false;

    uint32_t hz() const { return clock_hz != 0 ? clock_hz : cpu_default_clock_hz(model); }
};

// An IRQ 0 as the probe saw it, in processor clocks.
struct IrqTiming {
    uint64_t accepted = 0;
    uint64_t entered = 0;   // the handler's first instruction starts
    uint64_t returned = 0;  // the interrupted code's next instruction starts
};

enum class RunEnd : uint8_t {
    exited,          // INT 21h 4Ch or INT 20h
    check_failed,    // one of the checks above
    not_on_this_cpu, // an instruction the chosen processor does not have
    fault,           // the processor or the PC stopped on something it cannot run
    ended_by_dos,    // DOS ended the program: a Ctrl-C met DOS's own handler, a disk error answered Abort
    probed,          // the probe's instruction started as often as asked
};

struct RunResult {
    RunEnd end = RunEnd::fault;
    int exit_code = 0;
    std::string message;  // all but exited: one line, no line end
};

class Cpu : private CpuHooks {
public:
    Cpu(Pc& pc, const CpuConfig& config);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Lays a .COM program out as DOS does (sim/com_loader.h) with the
    // arguments as its command tail, and a stack at the top of the segment
    // whose return address ends the program. False with `error` set when
    // the image does not fit or the arguments cannot be passed.
    bool load_com(const std::vector<uint8_t>& image, const std::string& program_name,
                  const std::vector<std::string>& args, std::string* error);
    RunResult run();
    const CpuStats& stats() const { return stats_; }
    // The processor's clocks so far.
    uint64_t clocks() const { return time_.cpu_clock(); }
    const std::vector<uint64_t>& probe_starts() const { return probe_starts_; }
    const std::vector<IrqTiming>& irq_timings() const { return irq_timings_; }
    const CpuConfig& config() const { return config_; }

private:
    // What an instruction at an address costs, decoded once.
    struct Cost {
        InstructionClocks clocks;
        uint16_t cycles;  // on the configured processor
        uint8_t taken;    // on top when a conditional jump is taken: configured processor
        uint8_t flags;
        int8_t sp_delta;  // a push or pop of a word: what it does to SP; else 0
    };
    // A handler to enter once the processor has stopped.
    struct Pending {
        bool active = false;
        uint8_t vector = 0;
        uint16_t return_cs = 0;
        uint16_t return_ip = 0;
        bool in_dos = false;
        bool irq = false;
        bool software = false;  // INT n to the program's own handler: no frame to check
        bool registers_read = false;  // in accepted_registers_
    };

    void on_code(uint32_t address, uint32_t size) override;
    void on_interrupt(uint32_t number) override;
    uint8_t on_in(uint16_t port) override;
    void on_out(uint16_t port, uint8_t value) override;
    void on_invalid() override;

    void step(uint32_t address, uint32_t size);
    // The 8088 and 8086 on their bus unit: the instruction's clocks (a
    // conditional one's at the next instruction, when its outcome and
    // target are known).
    uint64_t run_on_bus(const Cost& cost, uint32_t address, uint32_t size);
    void finish_branch(bool taken, uint32_t target);
    EuInstruction script_inputs(uint32_t address, uint8_t* bytes);
    void script_bytes(uint32_t address, uint8_t* bytes);
    struct Operand {
        uint16_t offset = 0;
        uc_x86_reg segment = UC_X86_REG_DS;
    };
    Operand modrm_operand(const uint8_t* bytes, uint32_t prefixes) const;
    uint16_t memory_word(uc_x86_reg segment, uint16_t offset) const;
    uint8_t odd_addresses(uint32_t address, const uint8_t* bytes, uint32_t prefixes) const;
    uint64_t bus_charge();
    void sync_refresh();
    // Called for every instruction: the check inline, the recording not.
    void probe_start(uint32_t address, uint64_t clock)
    {
        if (probing_ && (probe_entry_ || probe_return_ || address == config_.probe_address))
            record_probe(address, clock);
    }
    void record_probe(uint32_t address, uint64_t clock);
    void call_service(uint32_t number);
    // DOS's INT 24h to the guest's handler in the middle of the read the
    // guest called at cs:ip (the INT 21h's return address), and DOS's read
    // finished once the handler has returned into DOS with its answer.
    void call_critical_handler(uint16_t cs, uint16_t ip);
    void finish_critical_read();
    const Cost& cost_at(uint32_t address)
    {
        const Cost* known = cost_by_address_[address < ADDRESS_LIMIT ? address : 0];
        return known != nullptr ? *known : decode_cost(address);
    }
    const Cost& decode_cost(uint32_t address);
    std::string instruction_text(uint32_t address) const;
    // Run at every instruction: only when the PC has an event due does it
    // go further (time_due).
    void spend_cycles(uint64_t cycles)
    {
        if (time_.spend(pc_, cycles))
            time_due();
    }
    void time_due();
    void sync_time() { time_.sync(pc_); }
    void idle_jump();
    void halt(uint32_t address, uint32_t size);
    void pushed_flags_as_the_model_reads_them();
    void stop(RunEnd end, const std::string& message, int exit_code = 0);
    void end_program(int code);
    // Interrupt delivery (cpu_irq.cpp).
    bool try_accept_irq(uint32_t address);
    bool irq_before_service(uint32_t number, uint16_t cs, uint16_t ip);
    bool guest_interrupt_from_pc(uint16_t cs, uint16_t ip);
    void enter_handler();
    FarPtr push_interrupt_frame(uint16_t ss, uint32_t esp, uint32_t eflags, const Pending& p);
    static bool frame_returned(const HandlerFrame& frame, const RegisterFile& now);
    void finish_frame(const RegisterFile& now);

    Pc& pc_;
    CpuConfig config_;
    InstructionSet set_;  // config_.model's, looked at for every instruction
    UnicornCore core_;
    ServiceAdapter services_;
    size_t capstone_ = 0;
    // Costs by linear address, null for not yet decoded; the deque keeps
    // them where they are as it grows. The table (8.5 MiB) is mapped from
    // the system's zero pages, so that a processor is made without writing
    // it all: only the pages the program's code touches are ever made.
    struct CostTable {
        CostTable();
        ~CostTable();
        CostTable(const CostTable&) = delete;
        CostTable& operator=(const CostTable&) = delete;
        const Cost*& operator[](uint32_t address) { return entries[address]; }
        const Cost** entries;
    };
    CostTable cost_by_address_;
    std::deque<Cost> costs_;

    CpuTime time_;
    // The 8088's or 8086's bus, stepped from decision to decision, with the
    // execution unit's per-instruction scripts (sim/bus_unit.h,
    // sim/eu_scripts.h), and its time already charged.
    bool on_bus_ = false;
    BusUnit bus_;
    std::unique_ptr<ScriptCache> bus_cache_;
    uint64_t bus_charged_ = 0;
    // A conditional branch whose outcome the next instruction tells.
    bool branch_pending_ = false;
    uint32_t branch_address_ = 0;
    uint8_t branch_bytes_[8] = {};

    std::vector<uint64_t> probe_starts_;
    std::vector<IrqTiming> irq_timings_;
    bool probing_ = false;  // either probe asked for: the rest looked at only then
    bool probe_entry_ = false;
    bool probe_return_ = false;
    // The wait's range as an offset and a length: one comparison.
    uint32_t idle_length_ = 0;

    // The instruction before this one.
    uint32_t last_address_ = 0;
    // Interrupts taken and services called so far, and their count when
    // the foreground's wait last went round (NO_TURN: not in the wait).
    static constexpr uint64_t NO_TURN = UINT64_MAX;
    uint64_t interruptions_ = 0;
    uint64_t turn_start_ = NO_TURN;
    uint32_t next_address_ = 0;     // where it falls through to
    const Cost* previous_ = nullptr;

    bool irq_check_ = false;        // an IRQ 0 may be deliverable: look at IF
    uint64_t irq_accepted_at_ = 0;  // the clock of the last IRQ 0 accepted
    uint64_t idle_without_interrupt_ = 0;

    Pending pending_;
    // The registers at an IRQ's acceptance, read with IF before the
    // processor stops: nothing changes them until the handler is entered.
    RegisterFile accepted_registers_;
    // IF was clear at the last look outside a handler.
    bool interrupts_were_off_ = false;
    // The guest's registers at the INT 21h whose read met a critical
    // error, given back when DOS returns from it; the processor then
    // restarts at the call's return address.
    struct CriticalCall {
        uint16_t regs[12];
        uint16_t return_cs;
        uint16_t return_ip;
    } critical_call_ = {};
    std::vector<HandlerFrame*> frames_;
    std::vector<HandlerFrame*> spare_frames_;  // run one tick after another without allocating

    bool stopped_ = false;
    bool resume_ = false;  // stopped to go on at start_address_
    RunResult result_;
    uint32_t start_address_ = 0;
    CpuStats stats_;
};

}  // namespace sim
