// KLANGOR on the simulated PC, at the real pace: the program's own command
// line, texts and exit codes.
#include <cstdio>

#include "host/pacing.h"
#include "machine/host/host_machine.h"
#include "player/klangor.h"
#include "sim/pc.h"

int main(int argc, char** argv)
{
    sim::Pc pc;
    pc.set_console_echo(stdout);
    host_machine_attach(&pc);
    int code;
    {
        RealTimePacer pacer(pc);
        code = player::main(argc, argv);
    }
    host_machine_attach(nullptr);
    return code;
}
