// One run of the program on the simulated PC as the host programs make it:
// started as DOS starts it, and the machine checked when it is over.
#pragma once

#include "sim/pc.h"

// The machine was not left as it was found (as BSD's EX_SOFTWARE).
constexpr int EXIT_END_OF_RUN_CHECK = 70;

// Runs the program with `argv` on `pc`, which must be attached to the
// machine seam, through the host start-up (host_program_start). When DOS
// ends the program (a Ctrl-C with DOS's own handler in place) or the
// end-of-run check finds anything left taken over, prints one line on
// standard error, "<name>: end-of-run check: ...", and returns
// EXIT_END_OF_RUN_CHECK; otherwise returns the program's exit code.
int run_program_checked(sim::Pc& pc, int argc, char** argv, const char* name);
