// The machine seam on the simulated PC: every call of machine/machine.h
// goes to the PC attached here (a test makes a sim::Pc, attaches it, runs
// the program and looks at the PC afterwards).
#pragma once

#include "machine/machine.h"
#include "sim/pc.h"

// Routes the seam to `pc`; null detaches (a seam call then aborts).
void host_machine_attach(sim::Pc* pc);

// The host build's run-time start-up, as KLANGOR.COM's
// (machine/dos/klangor.asm) does it before the player's main: the
// program's own Ctrl-C handler (break_entry), which asks the driver to
// stop and lets DOS go on, and its critical-error handler, which turns
// every answer to DOS's prompt but Retry into Fail (DOS puts its own
// handlers back when the program ends), then player::main. Tests that call
// player::main directly run without those handlers.
int host_program_start(int argc, char** argv);
// Its first steps on their own.
void host_install_break_handler();
void host_answer_critical_errors();
