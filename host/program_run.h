// One run of a program on the simulated PC as the host programs make it,
// the host build's or, with --com, a DOS .COM program's on the emulated
// processor (host/com_program.h): started as DOS starts it, and the
// machine checked when it is over.
#pragma once

#include <string>
#include <vector>

#include "sim/cpu.h"
#include "sim/pc.h"

struct CheckedRun {
    // The program's own exit code, or EXIT_CHECK_FAILED when DOS ended it,
    // a fault or a check stopped it or the end-of-run check found anything,
    // or EXIT_BAD_ARGUMENTS when a .COM program could not be loaded.
    int exit_code = 0;
    // What the end-of-run check found (sim/end_of_run.h), after "ended by
    // DOS ..." when DOS ended the program.
    std::vector<std::string> problems;
    // The one line to report, empty when all is well: what stopped the run
    // (the simulated PC's fault, the emulated processor's check, a .COM
    // program that could not be loaded), or "end-of-run check: " and the
    // problems.
    std::string error = {};
    // With --com: whether the program was loaded and run, the processor's
    // figures, and its configuration with the clock rate filled in.
    bool loaded = true;
    sim::CpuStats stats = {};
    sim::CpuConfig config = {};
};

// Runs `program` (host_program_start, or player::main for a run without
// the host start-up) with `argv` on `pc`, which must be attached to the
// machine seam, then the end-of-run check.
CheckedRun run_checked(sim::Pc& pc, int (*program)(int, char**), int argc, char** argv);

// The end-of-run check after a run that ended (sim/end_of_run.h): what it
// finds joins run->problems, and any problem makes the run fail.
void check_end_of_run(const sim::Pc& pc, CheckedRun* run);

// The exit code a host program gives for the run, with its error, if any,
// on standard error as "<program>: <error>".
int report_checked_run(const CheckedRun& run, const char* program);
