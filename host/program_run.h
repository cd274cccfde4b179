// One run of the program on the simulated PC as the host programs make it:
// started as DOS starts it, and the machine checked when it is over.
#pragma once

#include <string>
#include <vector>

#include "sim/pc.h"

// The machine was not left as it was found (as BSD's EX_SOFTWARE).
constexpr int EXIT_END_OF_RUN_CHECK = 70;

struct CheckedRun {
    // The program's exit code, or EXIT_END_OF_RUN_CHECK when DOS ended it.
    int exit_code;
    // What the end-of-run check found (sim/end_of_run.h), after "ended by
    // DOS ..." when DOS ended the program; empty when all is well.
    std::vector<std::string> problems;
};

// Runs `program` (host_program_start, or player::main for a run without
// the host start-up) with `argv` on `pc`, which must be attached to the
// machine seam, then the end-of-run check.
CheckedRun run_checked(sim::Pc& pc, int (*program)(int, char**), int argc, char** argv);

// The exit code a host program gives for the run: EXIT_END_OF_RUN_CHECK
// with one line on standard error, "<name>: end-of-run check: ...", when
// anything was found; otherwise the program's own.
int report_checked_run(const CheckedRun& run, const char* name);
