// An emulated x86 processor in real mode (Unicorn's core) bound to the
// simulated PC, so that a DOS program's own binary runs on the same devices
// and services as the host build of the program.
//
// - Memory: the PC's 1 MiB is the processor's memory, shared byte for byte.
// - I/O: IN and OUT go to the PC's bus (the 8254, the 8259, port 61h).
// - INT 21h and INT 1Ah go to the PC's DOS and BIOS services; INT 20h and
//   INT 21h function 4Ch end the program.
// - IRQ 0 is accepted at an instruction boundary when the guest's IF is set
//   and the 8259 lets it through (not in the shadow of STI, MOV SS or POP
//   SS). With vector 8 at the BIOS's handler the PC runs that itself; a
//   guest handler is entered as the processor does it: FLAGS, CS and IP
//   pushed, IF and TF cleared, CS:IP from the vector table.
// - DOS and the BIOS run their services with interrupts enabled: an IRQ 0
//   pending when the guest calls one is accepted first (the handler then
//   returns to the INT instruction, and for a DOS call DOS counts as busy
//   while it runs).
// - Virtual time passes with every instruction by its clock count for the
//   chosen processor (sim/clock_table.h) at the chosen clock rate, so a
//   tick that is too slow for the rate loses interrupts as on the real
//   machine. In the foreground's busy-wait for the timer (an address range
//   given by the caller) time runs on to the next timer event at once,
//   which changes no result, only how many turns the loop makes.
//
// Checks made as it runs (a violation stops the run with a message):
// - every IRQ 0 handler returns the interrupted code all its general,
//   segment and flags registers unchanged;
// - no DOS call from a handler while the interrupted code is inside DOS;
// - no IRQ 0 left in service for a second (a handler without its end of
//   interrupt, which would leave the machine's timer dead).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/clock_table.h"
#include "sim/pc.h"

struct uc_struct;

namespace sim {

constexpr uint32_t CPU_DEFAULT_HZ = 25000000;

struct CpuConfig {
    CpuModel model = CpuModel::i386dx;
    uint32_t clock_hz = CPU_DEFAULT_HZ;
    // Linear addresses [idle_begin, idle_end) of the foreground's wait for
    // the timer; empty for none.
    uint32_t idle_begin = 0;
    uint32_t idle_end = 0;
};

// The program segment prefix's segment and where DOS puts the environment.
constexpr uint16_t PSP_SEGMENT = PROGRAM_SEGMENT;
constexpr uint16_t ENVIRONMENT_SEGMENT = 0x0700;
// A .COM image may fill its segment from 100h up to the stack DOS gives it.
constexpr uint32_t COM_MAX_BYTES = 0xFF00 - 0x100;

// One kind of IRQ 0 handler run, by its length.
struct TickPath {
    uint64_t count = 0;         // runs of this length
    uint32_t clocks_386dx = 0;  // interrupt acceptance and IRET included
    uint32_t clocks_386sx = 0;
    uint32_t clocks_486 = 0;
};

struct CpuStats {
    uint64_t instructions = 0;
    uint64_t ticks = 0;   // IRQ 0 handler runs in the guest
    uint32_t stack_bytes_max = 0;
    uint32_t channel0_period_clocks = 0;  // at the last tick
    // Handler runs by instructions, from the acceptance to the IRET.
    std::map<uint32_t, TickPath> tick_paths;

    // The most frequent length (the usual path), 0 when there were none.
    uint32_t usual_instructions() const;
    const TickPath* usual_path() const;
    uint32_t max_instructions() const;
};

enum class RunEnd : uint8_t {
    exited,         // INT 21h 4Ch or INT 20h
    check_failed,   // one of the checks above
    fault,          // the processor stopped on something it cannot run
    ended_by_dos,   // DOS ended the program: a Ctrl-C met DOS's own handler
};

struct RunResult {
    RunEnd end = RunEnd::fault;
    int exit_code = 0;
    std::string message;  // check_failed and fault: one line, no line end
};

class Cpu {
public:
    Cpu(Pc& pc, const CpuConfig& config);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Lays a .COM program out as DOS does: the PSP with its command tail
    // (the arguments joined by blanks, cut at 126 characters as DOS does),
    // the environment with the program's name, the image at 100h, and a
    // stack at the top of the segment whose return address ends the
    // program. False with `error` set when the image does not fit.
    bool load_com(const std::vector<uint8_t>& image, const std::string& program_name,
                  const std::vector<std::string>& args, std::string* error);
    RunResult run();
    const CpuStats& stats() const { return stats_; }
    const CpuConfig& config() const { return config_; }

    // For the hooks.
    void on_code(uint32_t address, uint32_t size);
    void on_interrupt(uint32_t number);
    uint8_t on_in(uint16_t port);
    void on_out(uint16_t port, uint8_t value);
    void on_invalid();

private:
    struct Cost {
        uint16_t cycles;      // the configured processor's
        uint16_t i386;
        uint16_t i486;
        uint8_t dword_transfers;
        uint8_t taken;        // on top when a conditional jump is taken: configured processor
        uint8_t taken_i386;
        uint8_t taken_i486;
        uint8_t flags;
    };
    struct Frame;

    const Cost& cost_at(uint32_t address);
    void spend_cycles(uint64_t cycles);
    void sync_time();
    bool try_accept_irq(uint32_t address);
    void stop(RunEnd end, const std::string& message, int exit_code = 0);
    void enter_handler();
    bool frame_returned(const Frame& frame);
    void finish_frame();
    void idle_jump();
    void dos_service();
    void bios_time_service();
    void end_program(int code);
    void restore_psp_vectors();
    std::string read_asciiz(uint16_t segment, uint16_t offset, char terminator, size_t limit) const;
    void set_carry(bool on);

    Pc& pc_;
    CpuConfig config_;
    uc_struct* uc_ = nullptr;
    size_t capstone_ = 0;
    std::vector<Cost> costs_;

    // Time: processor clocks owed to the PC, in units of 1 / clock_hz of a
    // timer clock.
    uint64_t cycle_fraction_ = 0;
    uint64_t timer_clocks_owed_ = 0;

    // The instruction before this one.
    uint32_t next_address_ = 0;     // where it falls through to
    const Cost* previous_ = nullptr;

    bool irq_check_ = false;        // an IRQ 0 may be deliverable: look at IF
    uint64_t irq_accepted_at_ = 0;  // the clock of the last IRQ 0 accepted
    uint64_t idle_without_interrupt_ = 0;

    // A handler to enter once the processor has stopped.
    struct Pending {
        bool active = false;
        uint8_t vector = 0;
        uint16_t return_cs = 0;
        uint16_t return_ip = 0;
        bool in_dos = false;
        bool irq = false;
    } pending_;
    std::vector<Frame*> frames_;
    std::vector<Frame*> spare_frames_;  // run one tick after another without allocating

    bool stopped_ = false;
    RunResult result_;
    uint32_t start_address_ = 0;
    CpuStats stats_;
};

// The linear range of the function `name` in an ld.lld link map of a .COM
// program loaded at `segment`; false when the map has no such function.
bool find_function_in_map(const std::string& map_text, const std::string& name, uint16_t segment,
                          uint32_t* begin, uint32_t* end);

}  // namespace sim
