#include "host/host_machine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/sv_state.h"
#include "machine/machine.h"
#include "machine/pc_services.h"
#include "player/klangor.h"

namespace {

sim::Pc* the_pc = nullptr;

sim::Pc& pc()
{
    if (the_pc == nullptr) {
        std::fprintf(stderr, "machine seam called with no simulated PC attached\n");
        std::abort();
    }
    return *the_pc;
}

}  // namespace

void host_machine_attach(sim::Pc* pc)
{
    the_pc = pc;
}

namespace {

// The program's Ctrl-C and Ctrl-Break handler: the driver stops at its
// next look (sv_wait); DOS or the BIOS goes on with what it was doing
// (IRET from INT 23h or 1Bh), so that nothing of the stop happens inside a
// DOS call, not even one the timer tick makes at a block's end.
void break_handler()
{
    sv.stop_asked = SV_YES;
}

// The critical-error handler that was in vector 24h: DOS's, which asks
// the user "Abort, Retry, Ignore, Fail?".
FarPtr dos_critical_handler;

// INT 24h: DOS's own handler asks the user; a Retry (the disk put back)
// goes back to DOS as it is, and every other answer becomes Fail, so that
// a read that did not deliver its bytes returns with the carry and the
// program ends as at any read error, its message and exit code, the
// machine given back. (Abort would have DOS end the program with exit
// code 0 and no word; Ignore would play what was never read.)
void answer_critical_error()
{
    const uint8_t answer = pc().call_critical_handler(dos_critical_handler);
    pc().set_critical_answer(answer == CRITICAL_RETRY ? CRITICAL_RETRY : CRITICAL_FAIL);
}

}  // namespace

FarPtr break_entry()
{
    return pc().interrupt_entry(break_handler);
}

void host_install_break_handler()
{
    dos_set_vector(INT_CTRL_C, break_entry());
}

void host_answer_critical_errors()
{
    dos_critical_handler = dos_get_vector(INT_CRITICAL_ERROR);
    dos_set_vector(INT_CRITICAL_ERROR, pc().interrupt_entry(answer_critical_error));
}

int host_program_start(int argc, char** argv)
{
    host_install_break_handler();
    host_answer_critical_errors();
    return player::main(argc, argv);
}

void con_printf(const char* format, ...)
{
    // Sized to the text: a path can be far longer than any fixed buffer.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n >= 0) {
        std::vector<char> text(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        pc().console_write(text.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

int file_open_read(const char* path)
{
    return pc().file_open(path);
}

int32_t file_read(int handle, FarPtr dest, uint16_t bytes)
{
    return pc().file_read(handle, dest, bytes);
}

void file_close(int handle)
{
    pc().file_close(handle);
}

bool far_alloc(uint32_t bytes, FarPtr* block)
{
    return pc().alloc(bytes, block);
}

void far_free(FarPtr block)
{
    pc().free(block);
}

FarPtr dos_get_vector(uint8_t vector)
{
    return pc().get_vector(vector);
}

void dos_set_vector(uint8_t vector, FarPtr handler)
{
    pc().set_vector(vector, handler);
}

FarPtr tick_entry()
{
    return pc().interrupt_entry(sv_tick);
}

// The calls the timer tick makes go straight to the attached PC: no check
// on the way, they are the simulation's hot path.
uint8_t port_in(uint16_t port)
{
    return the_pc->port_in(port);
}

void port_out(uint16_t port, uint8_t value)
{
    the_pc->port_out(port, value);
}

void cpu_disable_interrupts()
{
    pc().disable_interrupts();
}

void cpu_enable_interrupts()
{
    pc().enable_interrupts();
}

void cpu_idle()
{
    the_pc->idle();
}

uint8_t far_read8(FarPtr p)
{
    return the_pc->far_read8(p);
}

void dos_end_at_break()
{
    // DOS's own handler, as the PSP keeps it.
    dos_set_vector(INT_CTRL_C, sim::DOS_DEFAULT_BREAK_HANDLER);
    // A Ctrl-C first in the keyboard buffer: the head moved to the one typed
    // last (the keys before it are dropped, as DOS drops them at a Ctrl-C),
    // or one put before the head (in the head's place when the ring is
    // full).
    cpu_disable_interrupts();
    const auto at = [](uint16_t offset) { return FarPtr{offset, BDA_SEGMENT}; };
    const auto step_back = [](uint16_t offset) {
        return static_cast<uint16_t>((offset == BDA_KEYBOARD_BUFFER ? BDA_KEYBOARD_BUFFER_END : offset) - 2);
    };
    const uint16_t head = far_read8(at(BDA_KEYBOARD_HEAD));
    const uint16_t tail = far_read8(at(BDA_KEYBOARD_TAIL));
    uint16_t first = step_back(tail);
    if (head == tail || far_read8(at(first)) != CTRL_C_CHARACTER) {
        first = step_back(head) == tail ? head : step_back(head);
        far_write8(at(first), static_cast<uint8_t>(CTRL_C_KEY_WORD));
        far_write8(at(static_cast<uint16_t>(first + 1)), static_cast<uint8_t>(CTRL_C_KEY_WORD >> 8));
    }
    far_write8(at(BDA_KEYBOARD_HEAD), static_cast<uint8_t>(first));
    cpu_enable_interrupts();
    pc().dos_call(DOS_CHECK_INPUT);
}

void far_write8(FarPtr p, uint8_t value)
{
    pc().far_write8(p, value);
}
