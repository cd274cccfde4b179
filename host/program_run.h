// One run of the program on the simulated PC as the host programs make it:
// started as DOS starts it, and the machine checked when it is over.
#pragma once

#include <string>
#include <vector>

#include "host/sim_options.h"
#include "sim/pc.h"

struct CheckedRun {
    // The program's exit code, or EXIT_CHECK_FAILED when DOS ended it.
    int exit_code;
    // What the end-of-run check found (sim/end_of_run.h), after "ended by
    // DOS ..." when DOS ended the program; empty when all is well.
    std::vector<std::string> problems;
    // The simulated PC's fault that stopped the run (sim::MachineFault),
    // one line; the end-of-run check is then not made.
    std::string fault = {};
};

// Runs `program` (host_program_start, or player::main for a run without
// the host start-up) with `argv` on `pc`, which must be attached to the
// machine seam, then the end-of-run check.
CheckedRun run_checked(sim::Pc& pc, int (*program)(int, char**), int argc, char** argv);

// The exit code a host program gives for the run: EXIT_CHECK_FAILED
// with one line on standard error, "<name>: end-of-run check: ...", when
// anything was found, or "<name>: simulated PC at clock ...: ..." for a
// fault; otherwise the program's own.
int report_checked_run(const CheckedRun& run, const char* name);
