// The simulated PC: the bus, the clock and the interrupt wiring. 1 MiB of
// memory with the BIOS data area and the interrupt vector table, the 8254,
// the 8259, port 61h and the speaker, all in virtual time counted in timer
// input clocks. Deterministic and single-threaded: time passes only when the
// program calls through the machine seam (host/host_machine.cpp), when it waits
// (idle), when an emulated processor (sim/cpu.h) runs instructions, or when
// a test advances it.
//
// The parts it is made of:
// - sim/pit.h, sim/pic.h: the 8254 and the 8259.
// - sim/memory.h: the address space (and DOS's arena bookkeeping).
// - sim/rtc.h: the battery-backed real-time clock, told the clock by the PC.
// - sim/dos.h: the simulated DOS's own state: its memory, files, standard
//   output, date, the Set Time and Set Date records, a pending Ctrl-C and
//   the resource log.
// The PC keeps what needs the bus, the clock or the interrupts: the service
// bracket around every BIOS and DOS call (its cost, the trace and records,
// DOS re-entry, interrupts enabled inside), the time a read takes and the
// bytes it puts in memory, the BIOS timer handler and tick count, the
// vectors and INT 23h. The seam (host build) and an emulated processor
// (KLANGOR.COM) call the same services here.
//
// Time and interrupts:
// - Every seam call costs SEAM_CALL_CLOCKS; file reads cost
//   a clock per READ_BYTES_PER_CLOCK bytes on top, so the gaps between
//   chunks show.
// - IRQ 0 is taken at seam calls, after the call's cost has been applied and
//   before the call takes effect (between two instructions), when the
//   interrupt flag is set and the 8259 lets it through; cpu_enable_interrupts
//   takes a waiting request at once. idle() lets time run on to the next
//   timer event.
// - Real BIOS and DOS service routines enable interrupts: on entry to one a
//   waiting request is taken even if the caller had interrupts disabled, and
//   time spent inside (file reads) lets timer edges through; the service
//   returns with the caller's interrupt flag. (services_enable_interrupts.)
// - Taking IRQ 0 looks vector 8 up in memory: the BIOS timer handler at
//   F000:FEA5 counts the BIOS tick count at 0040:006C (midnight rollover at
//   1800B0h ticks, flag at 0040:0070) and sends the end of interrupt; an
//   address handed out by interrupt_entry() runs that host function; the
//   BIOS's dummy IRET at F000:FF53 does nothing; anything else is a fault
//   (below). The
//   handler runs with the interrupt flag clear; IRET restores it.
// - The user timer hook INT 1Ch, which the real BIOS handler chains to, is
//   not called.
// - The floppy motor: with the files on a floppy (PcConfig::floppy) each
//   DOS read switches drive A:'s motor on (port 3F2h, status bit at
//   0040:003F) and leaves MOTOR_WAIT_TICKS in the countdown at 0040:0040;
//   the BIOS timer handler counts it down and at 0 switches every motor
//   off (3F2h = 0Ch, the status bits cleared). From a count of 0 it does
//   nothing. A BIOS without the motor bits (PcConfig::motor_bits_elsewhere,
//   as SeaBIOS keeps its motors in a variable of its own) sets and
//   clears no bit at 0040:003F; its countdown is the same. The BIOS's
//   writes to 3F2h are recorded as port writes.
// - The keyboard (sim/keyboard.h) raises IRQ 1, which the 8259 offers
//   behind IRQ 0. Taking it looks vector 9 up as IRQ 0 looks up vector 8:
//   the BIOS keyboard handler at F000:E987 reads port 60h, keeps the Ctrl
//   and Shift states and puts the key's word in the type-ahead buffer
//   (0040:001E, head at 001A, tail at 001C; recorded as "key"), and sends
//   the end of interrupt. On Ctrl-Break it sets the break flag (0040:0071),
//   empties the buffer, issues INT 1Bh and leaves a 0000h word. DOS's own
//   handler on 1Bh (DOS_CTRL_BREAK_HANDLER) leaves a Ctrl-C for DOS's next
//   look; a program's entry there runs instead; with an emulated
//   processor, a guest handler there is entered once the BIOS's is done.
//
// Ctrl-C: DOS looks for one before a call does anything: at every INT 21h
// call with BREAK=ON (the default), only at console calls (01h to 0Ch,
// writes) with BREAK=OFF. It finds one handed to it at a set clock
// (break_at), one DOS's Ctrl-Break handler left, or a 03h first in the
// BIOS keyboard buffer, which it takes out. Then it issues INT 23h through
// the vector table, once. DOS's own handler
// there (DOS_DEFAULT_BREAK_HANDLER, in vector 23h at power-on) ends the
// program at once: the call throws ProgramTerminated, which the host
// programs catch. An interrupt entry of the program runs its host function
// and the call goes on as if nothing had happened (the handler returned
// with IRET); so does the BIOS's dummy IRET. An emulated processor takes
// the Ctrl-C itself (take_pending_break) and runs the guest's INT 23h
// before the call. Unlike real DOS, the simulated DOS releases neither the
// memory nor the files of a program it ends, so that an end-of-run check
// sees what the program itself held.
//
// Disk errors: a read that fails at PcConfig::read_error_at is a plain
// error (the carry set, as DOSBox's DOS returns it), or, with an answer
// for DOS's prompt (PcConfig::read_error_answer), a critical error as a
// real DOS meets it on a floppy taken out: DOS issues INT 24h through the
// vector table (recorded as "int 24 00") with AH its kind and the answers
// it allows (CRITICAL_DATA_AREA with Fail, Retry and Ignore), AL the drive
// (0), DI CRITICAL_DRIVE_NOT_READY and BP:SI a block device's header, and
// acts on the answer in AL: Retry reads again, Ignore returns what it read
// as if nothing had failed, Fail returns the carry with
// DOS_ERROR_FAIL_ON_INT24, and Abort ends the program (ProgramTerminated;
// exit code 0 on an emulated processor). DOS's own handler in vector 24h
// (DOS_CRITICAL_ERROR_HANDLER, there at power-on) is the user at its
// prompt: it answers read_error_answer, and before a Retry the user has
// put the disk back, so that the read then succeeds. The BIOS's dummy IRET
// answers AL as DOS passed it; an interrupt entry of the program answers
// with set_critical_answer. An emulated processor's own handler is entered
// as DOS enters it, with DOS's frame and the caller's registers on the
// caller's stack, and returns into DOS (DOS_CRITICAL_RETURN); a far call
// from it to DOS's handler gets the user's answer as from DOS.
//
// Faults: what the PC cannot model, or what would hang or crash a real one
// (IRQ 0 with vector 8 at an address the PC cannot run, a wait for an
// interrupt that cannot come, a timer mode it does not have), stops the
// run: the call throws MachineFault with one line saying what, which the
// host programs report with exit code 70, as an emulated processor reports
// its own checks.
//
// Date: the real-time clock keeps a date that rolls over with its time
// (INT 1Ah 04h); DOS keeps its own, which counts a day passed at midnight
// only when DOS reads the BIOS midnight flag (see sim/dos.h). Set Time and
// Set Date clear the flag. While a program owns vector 8 the tick count
// stands still, no midnight flag comes and DOS's date stands still as well.
// With dos_sets_rtc, Set Time and Set Date also write the real-time clock
// on an AT, as FreeDOS's clock device does: its time, and its date from
// DOS's own day count, which moves the clock's date back when a midnight
// passed that DOS never counted. A PC/XT (model_has_rtc) has no real-time
// clock: INT 1Ah 02h and 04h return carry there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "machine/far_ptr.h"
#include "machine/pc_hardware.h"
#include "machine/pc_services.h"
#include "sim/dos.h"
#include "sim/keyboard.h"
#include "sim/memory.h"
#include "sim/pic.h"
#include "sim/pit.h"
#include "sim/rtc.h"

namespace sim {

// ---- Memory map (the vectors and the model byte: machine/pc_hardware.h) ------
constexpr uint32_t BDA_TICK_COUNT_LINEAR = bda_linear(BDA_TICK_COUNT);
constexpr uint32_t BDA_MIDNIGHT_FLAG_LINEAR = bda_linear(BDA_MIDNIGHT_FLAG);
constexpr FarPtr BIOS_TIMER_HANDLER = {0xFEA5, 0xF000};
constexpr FarPtr BIOS_KEYBOARD_HANDLER = {0xE987, 0xF000};
constexpr FarPtr BIOS_DUMMY_IRET = {0xFF53, 0xF000};
// DOS's own Ctrl-C handler, which ends the program: vector 23h at power-on.
constexpr FarPtr DOS_DEFAULT_BREAK_HANDLER = {0x0140, 0x0300};
// DOS's console driver's Ctrl-Break handler, vector 1Bh at power-on: it
// leaves a Ctrl-C for DOS's next check.
constexpr FarPtr DOS_CTRL_BREAK_HANDLER = {0x0150, 0x0300};
// DOS's own critical-error handler, vector 24h at power-on (its code is
// in memory, for a program's handler that calls it); where DOS's INT 24h
// returns to; the header of the disk's device that DOS hands a handler.
constexpr FarPtr DOS_CRITICAL_ERROR_HANDLER = {0x0160, 0x0300};
constexpr FarPtr DOS_CRITICAL_RETURN = {0x0170, 0x0300};
constexpr FarPtr DOS_DISK_DEVICE_HEADER = {0x0180, 0x0300};
// file_read's answers besides a count: the read failed (the carry set);
// an emulated processor's INT 24h handler is to answer (resume_read).
constexpr int32_t READ_FAILED = -1;
constexpr int32_t READ_CALLS_GUEST = -2;
// The program's segment (its PSP; a .COM program's code, data and stack all
// live in this one 64 KiB segment). Interrupt entries are handed out in it.
constexpr uint16_t PROGRAM_SEGMENT = 0x0800;
constexpr uint16_t INTERRUPT_ENTRY_OFFSET = 0xE000;
constexpr uint16_t INTERRUPT_ENTRY_STRIDE = 0x10;

// ---- I/O ports (machine/pc_hardware.h) ------------------------------------------
// Port 61h is kept as a plain latch: reads give back what was last written.
// At power-on it holds 30h, a value AT BIOSes are commonly read back with
// (refresh toggle and channel 2 status bits up, speaker bits off).
constexpr uint8_t PORT61_POWER_ON = 0x30;

// ---- Virtual time costs, in timer input clocks --------------------------------
constexpr uint64_t SEAM_CALL_CLOCKS = 2;
constexpr uint64_t INTERRUPT_CLOCKS = 2;        // taking an interrupt and its IRET
constexpr uint64_t BIOS_TICK_CLOCKS = 4;        // the BIOS timer handler's own work
constexpr uint64_t BIOS_KEY_CLOCKS = 4;         // the BIOS keyboard handler's
// A file read delivers about 4.8 MB/s: an AT-class hard disk behind a disk
// cache. A 256 KiB chunk then takes about 55 ms, the silent gap between
// chunks and the wait before the first sound.
constexpr uint64_t READ_BYTES_PER_CLOCK = 4;
constexpr uint64_t read_clocks(uint64_t bytes)
{
    return (bytes + READ_BYTES_PER_CLOCK - 1) / READ_BYTES_PER_CLOCK;
}


// ---- Records for tests -----------------------------------------------------
enum class SeamKind : uint8_t {
    port_in,
    port_out,
    disable_interrupts,
    enable_interrupts,
    idle,
    far_read8,
    far_write8,
    get_vector,
    set_vector,
    set_time,
    read_rtc,
    set_date,
    read_ticks,
    set_ticks,
    read_rtc_date,
    file_open,
    file_read,
    file_close,
    alloc,
    free,
    console,
    interrupt_entry,
    dos_call,  // a DOS function the seam has no call for, from an emulated processor
};

// One call through the seam, as a test hook sees it on entry (after its
// cost, before it takes effect).
struct SeamCall {
    uint64_t index;   // 1 for the first call on this PC
    uint64_t clock;
    SeamKind kind;
    uint16_t port;    // port_in, port_out
    uint8_t value;    // port_out: the byte; BIOS and DOS calls: AH
    uint8_t vector;   // get_vector, set_vector
};

enum class EventKind : uint8_t { out, irq, int_call, key };
struct Event {
    uint64_t clock;
    EventKind kind;
    // out: the port; irq: the IRQ (0, 1); int_call: the interrupt (21h,
    // 1Ah, 1Bh, 23h); key: the word the BIOS put in its keyboard buffer.
    uint16_t number;
    uint8_t value;    // out: the byte; int_call: AH (0 for INT 1Bh and 23h)
    bool operator==(const Event&) const = default;
};

// The program was ended by DOS in the middle of a DOS call: by its default
// Ctrl-C handler, or at a critical error answered Abort. The call never
// returns to the program.
struct ProgramTerminated {
    uint64_t clock;   // when DOS ended it
    uint8_t vector;   // INT_CTRL_C or INT_CRITICAL_ERROR
    // "ended by DOS at a Ctrl-C (INT 23h) at clock N", or "at a disk error
    // answered Abort (INT 24h)", for the end-of-run check's line.
    std::string message() const;
};

// What DOS hands an INT 24h handler (see Disk errors above).
struct CriticalError {
    uint8_t ah;
    uint8_t al;
    uint16_t di;
    FarPtr device;  // BP:SI
};

// The simulated PC met something it cannot go on from (see Faults above).
struct MachineFault {
    uint64_t clock;
    std::string message;  // "simulated PC at clock N: ...", one line, no line end
};

// Idle waits in a row in which no interrupt could be taken before a program
// that would wait for ever is stopped.
constexpr uint64_t IDLE_HANG_LIMIT = 1000000;

// A key typed at a timer clock.
struct TypedKey {
    uint64_t clock;
    Key key;
};

// A word the BIOS keyboard handler put in its buffer, and when.
struct BufferedKey {
    uint64_t typed_at;  // the clock the key was typed at
    uint64_t clock;     // the clock it reached the buffer
    uint16_t word;      // scan code high, character low; 0000h for Ctrl-Break
};

struct PcConfig {
    uint8_t model_byte = MODEL_AT;
    uint32_t rtc_start_seconds = 12 * 3600;  // 12:00:00 at clock 0
    bool rtc_stopped = false;                // INT 1Ah 02h and 04h return carry set
    DosDate rtc_start_date = {1994, 6, 30};  // the clock's date at clock 0, and DOS's
    uint32_t free_bytes = ARENA_MAX_FREE_BYTES;  // the largest block DOS grants
    int64_t read_error_at = -1;              // file offset whose read fails, or -1
    // That read's failure is a critical error (INT 24h), and DOS's prompt
    // is answered this (CRITICAL_IGNORE to CRITICAL_FAIL); -1: a plain error.
    int read_error_answer = -1;
    bool services_enable_interrupts = true;
    uint8_t port61 = PORT61_POWER_ON;
    uint64_t break_at = NEVER;               // clock of a Ctrl-C handed to DOS, or NEVER
    bool break_off = false;                  // DOS's BREAK=OFF: only console calls look for a Ctrl-C
    // DOS's Set Time and Set Date write the real-time clock as well, as
    // FreeDOS's and MS-DOS's clock devices do on an AT (DOSBox's DOS does
    // not).
    bool dos_sets_rtc = false;
    // The files DOS reads are on a floppy in drive A: each read runs its
    // motor, which the BIOS timer handler switches off about 2 s later.
    bool floppy = false;
    // The BIOS keeps its motors' bits in a variable of its own, not at
    // 0040:003F (SeaBIOS, QEMU's, does; it keeps only the countdown in the
    // data area).
    bool motor_bits_elsewhere = false;
    std::vector<TypedKey> keys;              // typed at the keyboard
    bool refresh_timer = true;               // timer 1 running as the BIOS leaves it (the memory refresh)
    // The run's limit in virtual time: at this clock it stops with a
    // MachineFault, whatever the program is doing (a loop that never ends,
    // a wait), so that nothing runs, or writes its trace, for ever.
    uint64_t time_limit = NEVER;
};

class Pc {
public:
    explicit Pc(const PcConfig& config = PcConfig());
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // ---- The machine seam (host/host_machine.cpp forwards every call here) ----
    uint8_t port_in(uint16_t port)
    {
        enter(SeamKind::port_in, port, 0, 0);
        return bus_in(port);
    }
    void port_out(uint16_t port, uint8_t value)
    {
        enter(SeamKind::port_out, port, value, 0);
        bus_out(port, value);
    }
    void disable_interrupts()
    {
        enter(SeamKind::disable_interrupts, 0, 0, 0);
        if_ = false;
    }
    void enable_interrupts();
    void idle();
    uint8_t far_read8(FarPtr p)
    {
        enter(SeamKind::far_read8, 0, 0, 0);
        return memory_.read8(p);
    }
    void far_write8(FarPtr p, uint8_t value)
    {
        enter(SeamKind::far_write8, 0, 0, 0);
        memory_.write8(p, value);
    }
    FarPtr get_vector(uint8_t vector);                 // INT 21h 35h
    void set_vector(uint8_t vector, FarPtr handler);   // INT 21h 25h
    // Each returns what DOS or the BIOS returns: false for AL = FFh (an
    // impossible time or date) or the carry set (no such handle or block,
    // the clock not running, no block that large), -1 for the carry set
    // where a number comes back.
    bool set_time(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t hundredths);  // INT 21h 2Dh
    bool read_rtc(RtcReading* reading);                // INT 1Ah 02h
    bool set_date(uint16_t year, uint8_t month, uint8_t day);  // INT 21h 2Bh
    bool read_rtc_date(RtcDateReading* reading);       // INT 1Ah 04h
    // INT 1Ah 00h: the tick count, and whether the midnight flag was up
    // (the read clears it; DOS then never counts that day).
    uint32_t read_ticks(bool* midnight);
    void set_ticks(uint32_t ticks);                    // INT 1Ah 01h, which clears the flag
    int file_open(const char* path);                   // INT 21h 3Dh, read-only
    // INT 21h 3Fh: the bytes read, or READ_FAILED with DOS's error code in
    // `error` (when not null); READ_CALLS_GUEST: see resume_read.
    int32_t file_read(int handle, FarPtr dest, uint16_t bytes, uint16_t* error = nullptr);
    bool file_close(int handle);                       // INT 21h 3Eh
    bool alloc(uint32_t bytes, FarPtr* block);         // INT 21h 48h
    bool free(FarPtr block);                           // INT 21h 49h
    // INT 21h 40h to handle 1 (or, from an emulated processor, `ah` 09h:
    // print a string).
    void console_write(const char* text, size_t bytes, uint8_t ah = DOS_WRITE);
    FarPtr interrupt_entry(void (*handler)());

    // ---- Critical errors (see Disk errors above) ----
    // What DOS handed the INT 24h handler it is calling now.
    const CriticalError& critical_error() const { return critical_; }
    // Calls the INT 24h handler at `handler` for the critical error DOS is
    // in, as a handler that hands it on to the one before it does: DOS's
    // own (the user's answer), the dummy IRET, an interrupt entry of the
    // program. Its answer.
    uint8_t call_critical_handler(FarPtr handler);
    // The answer of a program's interrupt entry on vector 24h (its AL).
    void set_critical_answer(uint8_t al) { critical_answer_ = al; }
    // DOS's own handler: the user at its prompt answers read_error_answer
    // (a Retry with the disk put back).
    uint8_t dos_critical_prompt();
    // With an emulated processor whose own handler is in vector 24h,
    // file_read returns READ_CALLS_GUEST: DOS calls that handler
    // (critical_error() says with what). Its answer goes here, and DOS
    // finishes the read as file_read does (READ_CALLS_GUEST again when a
    // retried read fails again); Abort throws ProgramTerminated.
    int32_t resume_read(uint8_t answer, uint16_t* error);

    // ---- The bus, for an emulated processor ----
    // Port reads and writes as the processor's IN and OUT make them: no seam
    // cost (the instruction's own clocks are the processor's to count).
    uint8_t bus_in(uint16_t port)
    {
        return port == port::SYSTEM_CONTROL_B ? port61_ : read_other_port(port);
    }
    void bus_out(uint16_t port, uint8_t value)
    {
        if (observed_)
            record(EventKind::out, port, value);
        if (port == port::PIT_CHANNEL2)
            pit_.write_counter(clock_, 2, value);
        else if (port == port::PIC_COMMAND)
            pic_command(value);
        else
            write_other_port(port, value);
    }
    // With an emulated processor attached, the processor takes IRQ 0 and
    // IRQ 1 at its instruction boundaries, through the guest's own vector
    // table. The PC then takes them itself only inside a BIOS or DOS service
    // (which run with interrupts enabled) and only while the vector holds a
    // handler of its own (the BIOS's); a guest handler is left pending for
    // the processor. The interrupt flag here is then the services' alone:
    // the guest's is in the processor.
    void attach_processor();
    // The vector holds a handler the PC runs itself: the BIOS's timer
    // handler (8), keyboard handler (9) or dummy IRET, DOS's Ctrl-Break
    // handler (1Bh).
    bool vector_native(uint8_t vector) const;
    bool vector8_native() const { return vector_native(TIMER_VECTOR); }
    // The clock at which something next falls due (an IRQ 0 edge, a key's
    // byte, the periodic callback), NEVER if nothing will.
    uint64_t next_event_clock() const { return next_event_; }
    // Where a wait for an interrupt ends: the next IRQ 0 edge or keyboard
    // byte, NEVER if there will be none. The periodic callback only watches
    // the machine, so a wait does not end there.
    uint64_t next_timer_edge_clock() const { return std::min(pit_.next_irq0_clocks(), keyboard_.next_clock()); }
    // The interrupt the 8259 offers (Pic::next_irq), accepted by the
    // processor: it goes into service and the event is recorded as the PC
    // records its own. With its vector native the PC runs the handler
    // itself; otherwise the processor enters the guest's. Its IRQ.
    int accept_irq();
    // A guest interrupt that a handler the PC ran itself issued (the BIOS
    // keyboard handler's INT 1Bh on Ctrl-Break, with vector 1Bh the
    // guest's): true once, with its vector, for the processor to enter.
    bool take_guest_interrupt(uint8_t* vector);
    // A DOS call the program makes that the seam has no call for (print a
    // string, resize its block, end): traced and counted like the others.
    void dos_call(uint8_t ah);
    // While the processor runs a handler that interrupted the guest inside
    // a DOS call, DOS counts as busy: a DOS call from the handler re-enters.
    void enter_dos_busy() { ++dos_depth_; }
    void leave_dos_busy() { --dos_depth_; }

    // ---- Time ----
    uint64_t clock() const { return clock_; }
    // The foreground runs on for `clocks` without calling anything;
    // interrupts come as the interrupt flag allows.
    void advance(uint64_t clocks);
    bool interrupts_enabled() const { return if_; }
    // Why a program waiting for the timer with its interrupt flag as given
    // would wait for ever (IRQ 0 masked, still in service, interrupts off,
    // channel 0 stopped), or empty when IRQ 0 can come; wait_can_end tells
    // the last without a text (the emulated processor's wait, at every
    // tick).
    std::string wait_problem(bool interrupt_flag) const;
    bool wait_can_end(bool interrupt_flag) const
    {
        return interrupt_flag && !pic_.in_service() && (pic_.mask() & PIC_MASK_IRQ0) == 0 &&
               pit_.next_irq0_clocks() != NEVER;
    }
    // Stops the run with a MachineFault: "simulated PC at clock N: " and
    // the text.
    [[noreturn]] void fail(const char* format, ...) const;

    // ---- Devices ----
    Memory& memory() { return memory_; }
    const Memory& memory() const { return memory_; }
    Pit& pit() { return pit_; }
    const Pit& pit() const { return pit_; }
    Pic& pic() { return pic_; }
    const Pic& pic() const { return pic_; }
    uint8_t port61() const { return port61_; }
    // The speaker line: port 61h bit 1 AND channel 2's output.
    bool speaker_high();
    // Hears every change of the speaker line, in time order, computed from
    // the port writes (no clock-by-clock stepping). Null to stop.
    void set_speaker_listener(LevelListener listener, void* context);
    // Reports a pending change that has happened by now (a pulse whose end
    // passed without any port write since).
    void sync_speaker() { pit_.settle(clock_); }

    // ---- BIOS and DOS state ----
    uint32_t bios_ticks() const { return memory_.read32(BDA_TICK_COUNT_LINEAR); }
    void set_bios_ticks(uint32_t ticks) { memory_.write32(BDA_TICK_COUNT_LINEAR, ticks); }
    uint8_t midnight_flag() const { return memory_.read8(BDA_MIDNIGHT_FLAG_LINEAR); }
    // The DOS time of day, as DOS derives it from the BIOS tick count.
    DosTime dos_time() const { return dos_time_from_ticks(bios_ticks()); }
    // The real-time clock, and its time and date now (see sim/rtc.h). On
    // a PC/XT (model_has_rtc) there is none: the BIOS's calls return carry.
    Rtc& rtc() { return rtc_; }
    const Rtc& rtc() const { return rtc_; }
    RtcReading rtc_now() const { return rtc_.time_reading(clock_); }
    DosDate rtc_date() const { return rtc_.date(clock_); }
    void set_rtc(uint32_t seconds_since_midnight) { rtc_.set_time(clock_, seconds_since_midnight); }
    void set_rtc_date(DosDate date) { rtc_.set_date(clock_, date); }
    // How many times DOS wrote the real-time clock's time or date (through
    // INT 1Ah 03h and 05h, on its Set Time and Set Date on an AT).
    uint64_t rtc_writes() const { return rtc_writes_; }
    // The floppy controller's digital output register (port 3F2h): its
    // motor bits (FLOPPY_DOR_MOTORS) say which motors run.
    uint8_t floppy_dor() const { return floppy_dor_; }
    // What DOS's Get Date would return now (see sim/dos.h).
    DosDate dos_date() const { return dos_.date(midnight_flag() != 0); }
    // DOS's own state: its memory, files, standard output, date, Ctrl-C and
    // records (see sim/dos.h).
    Dos& dos() { return dos_; }
    const Dos& dos() const { return dos_; }
    uint8_t model_byte() const { return memory_.read8(BIOS_MODEL_BYTE); }
    void set_model_byte(uint8_t value) { memory_.write8(BIOS_MODEL_BYTE, value); }
    // DOS calls made while another DOS call was in progress (from an
    // interrupt handler that interrupted DOS). DOS is not re-entrant.
    uint64_t dos_reentries() const { return dos_reentries_; }
    bool services_enable_interrupts() const { return services_enable_interrupts_; }
    // Whether DOS call `ah` sees a Ctrl-C now, and takes it: one handed to
    // DOS (dos().set_break_at) at the first call on or after its clock, one
    // left by DOS's Ctrl-Break handler, or a 03h first in the BIOS keyboard
    // buffer (which DOS takes out). Console calls always look; other calls
    // only with BREAK=ON. True records "int 23"; the caller then issues
    // INT 23h (service calls of the host build do it themselves).
    bool take_pending_break(uint8_t ah);
    // How many times an interrupt entry of the program in vector 23h ran.
    uint64_t breaks_handled() const { return breaks_handled_; }
    void set_services_enable_interrupts(bool on) { services_enable_interrupts_ = on; }

    // ---- Test hooks ----
    uint64_t seam_calls() const { return seam_calls_; }
    // Called on entry to every seam call, after its cost and before it takes
    // effect; a hook that raises IRQ 0 has it taken at that call.
    void set_seam_hook(std::function<void(const SeamCall&)> hook);
    // Raises IRQ 0 on entry to seam call number `index` (see SeamCall).
    void raise_irq0_at_call(uint64_t index);
    // An IRQ 0 request now, besides channel 0's own; taken at the next
    // point where it can be.
    void raise_irq0();
    uint64_t irq0_taken() const { return irq0_taken_; }
    uint64_t irq1_taken() const { return irq1_taken_; }

    // ---- The keyboard ----
    // `key` typed at `clock` (see sim/keyboard.h).
    void type_key(uint64_t clock, Key key);
    // The words the BIOS put in its buffer, in order.
    const std::vector<BufferedKey>& buffered_keys() const { return buffered_keys_; }
    // The words in the BIOS buffer now, oldest first.
    std::vector<uint16_t> keyboard_buffer() const;
    uint64_t irq0_lost() const { return pic_.lost_requests(); }

    // ---- Records ----
    // The structured event log: every port write, IRQ 0 taken and BIOS or
    // DOS call, while recording is on.
    void record_events(bool on);
    const std::vector<Event>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    // The text trace, one line per event:
    //   <clock> out <port> <value>   port 4 hex digits, value 2
    //   <clock> irq <n>              every entry into the vector 8 or 9 handler
    //   <clock> key <word>           a word put in the BIOS keyboard buffer, 4 digits
    //   <clock> int <nn> <ah>        BIOS and DOS calls
    //   <clock> int 23               a Ctrl-C seen by DOS: INT 23h issued
    //   <clock> int 1b               Ctrl-Break: the BIOS keyboard handler's INT 1Bh
    //   <clock> reenter <nn> <ah>    a DOS call made while DOS was busy
    //   <clock> rtc 03, rtc 05       DOS wrote the real-time clock's time, date
    // Clocks are decimal, hex digits lower case. Null turns it off.
    void set_trace(std::FILE* file);

    // ---- Pacing ----
    // Calls `callback` each time virtual time passes a multiple of
    // `interval_clocks` (for real-time pacing and audio); null to stop.
    // There is one such callback: setting another replaces it.
    void set_periodic(uint64_t interval_clocks, void (*callback)(void* context, uint64_t clock), void* context);

private:
    // Entry to every seam call: the one fast path.
    void enter(SeamKind kind, uint16_t port, uint8_t value, uint8_t vector)
    {
        ++seam_calls_;
        clock_ += SEAM_CALL_CLOCKS;
        if (observed_)
            observe(kind, port, value, vector);
        if (clock_ >= next_event_)
            run_events();
    }
    void observe(SeamKind kind, uint16_t port, uint8_t value, uint8_t vector);
    void update_observed();
    void record(EventKind kind, uint16_t number, uint8_t value);
    void trace_line(const char* word, unsigned number, int digits, int value);

    // Latches edges that have passed, runs due periodic callbacks and takes
    // IRQ 0 while it can be taken; leaves next_event_ ahead of the clock.
    void run_events();
    void recompute_next_event();
    void take_irq();
    bool can_take_irq() const
    {
        if (!if_)
            return false;
        const int irq = pic_.next_irq();
        return irq != NO_IRQ && (!processor_ || vector_native(static_cast<uint8_t>(TIMER_VECTOR + irq)));
    }
    void bios_timer_handler();
    void bios_keyboard_handler();
    bool has_rtc() const { return model_has_rtc(model_byte()) && !rtc_.stopped(); }
    // DOS's clock device told the time and date (its Set Time and Set Date
    // do it): the tick count, and on an AT the real-time clock, both.
    void dos_write_clock(uint32_t ticks, uint32_t seconds);
    // The BIOS's disk service on drive A: (DOS's read from a floppy).
    void floppy_access();
    // The read in progress, tried until it ends or a guest handler has to
    // answer its critical error; and DOS acting on an answer: true when the
    // read has ended with `*got`.
    int32_t read_on(uint16_t* error);
    bool act_on_answer(uint8_t answer, int32_t* got, uint16_t* error);
    int32_t end_read(int32_t got, uint16_t error_code, uint16_t* error);
    void write_floppy_dor(uint8_t value);
    void put_key(uint64_t typed_at, uint16_t word);
    void ctrl_break();
    // Runs the program's interrupt entry at `handler` (its host function)
    // with interrupts off; false when `handler` is no entry of it.
    bool run_entry(FarPtr handler);

    // BIOS and DOS service bracket: trace, re-entry count, interrupts on.
    struct ServiceScope {
        bool saved_if;
        bool dos;
    };
    ServiceScope service_enter(SeamKind kind, uint8_t interrupt, uint8_t ah, uint8_t vector);
    // INT 23h from DOS on a Ctrl-C, as far as the host build can run it.
    void issue_break();
    void service_leave(const ServiceScope& scope);
    // Time passing inside the current context with events as they fall due.
    void spend(uint64_t clocks);

    uint8_t read_other_port(uint16_t port);
    void write_other_port(uint16_t port, uint8_t value);
    void pic_command(uint8_t value);
    void write_port61(uint8_t value);
    static void on_out2(void* context, uint64_t clock, bool high);
    void speaker_changed(uint64_t clock, bool high);

    // Hot state first.
    uint64_t clock_ = 0;
    uint64_t time_limit_;
    uint64_t next_event_ = 0;
    uint64_t seam_calls_ = 0;
    bool if_ = true;
    bool observed_ = false;
    bool processor_ = false;
    uint8_t port61_;
    Memory memory_;
    Pit pit_;
    Pic pic_;

    std::vector<void (*)()> entries_;
    uint64_t irq0_taken_ = 0;
    uint64_t irq1_taken_ = 0;
    Keyboard keyboard_;
    std::vector<BufferedKey> buffered_keys_;
    uint8_t guest_interrupt_ = 0;  // 0: none
    uint64_t idle_without_interrupt_ = 0;

    // Speaker.
    LevelListener speaker_listener_ = nullptr;
    void* speaker_context_ = nullptr;
    bool speaker_level_ = false;

    // BIOS and DOS.
    Rtc rtc_;
    uint64_t rtc_writes_ = 0;
    Dos dos_;
    bool break_on_;
    bool dos_sets_rtc_;
    bool floppy_;
    int read_error_answer_;
    // The read DOS is in, and its critical error.
    struct ReadInProgress {
        int handle;
        FarPtr dest;
        uint16_t bytes;
        ServiceScope scope;
    } read_ = {};
    CriticalError critical_ = {};
    uint8_t critical_answer_ = 0;
    bool floppy_motor_bits_;
    uint8_t floppy_dor_ = FLOPPY_DOR_MOTORS_OFF;
    uint64_t breaks_handled_ = 0;
    bool services_enable_interrupts_;
    unsigned dos_depth_ = 0;
    uint64_t dos_reentries_ = 0;

    // Records and hooks.
    std::function<void(const SeamCall&)> hook_;
    std::vector<uint64_t> irq0_at_calls_;
    bool recording_ = false;
    std::vector<Event> events_;
    std::FILE* trace_ = nullptr;

    // Periodic callback.
    uint64_t periodic_interval_ = 0;
    uint64_t periodic_next_ = NEVER;
    void (*periodic_)(void*, uint64_t) = nullptr;
    void* periodic_context_ = nullptr;
};

}  // namespace sim
