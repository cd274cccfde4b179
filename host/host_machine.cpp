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

// KLANGOR reads no keyboard, so a Ctrl-C has nothing to stop: DOS goes on
// with the call it interrupted. (IRET from INT 23h.)
void ignore_break()
{
}

}  // namespace

void host_ignore_breaks()
{
    dos_set_vector(INT_CTRL_C, pc().interrupt_entry(ignore_break));
}

int host_program_start(int argc, char** argv)
{
    host_ignore_breaks();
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

void far_write8(FarPtr p, uint8_t value)
{
    pc().far_write8(p, value);
}
