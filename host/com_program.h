// klangor-sim --com: a DOS .COM program run on the emulated processor in
// place of the host build of KLANGOR.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/cpu.h"
#include "sim/pc.h"

// A run that stopped on one of the processor's checks or on something it
// could not run (as BSD's EX_SOFTWARE).
constexpr int EXIT_CHECK_FAILED = 70;

struct ComRun {
    bool loaded = false;
    std::string error;        // not loaded, or a check or fault: one line
    int exit_code = 0;        // the program's own, or EXIT_CHECK_FAILED
    sim::CpuStats stats;
    sim::CpuConfig config;
};

// Loads `path` (with its link map beside it, KLANGOR.map for KLANGOR.COM,
// if there is one, for the foreground's wait loop) and runs it with `args`.
ComRun run_com_program(sim::Pc& pc, const std::string& path, const sim::CpuConfig& config,
                       const std::vector<std::string>& args);

// The figures of --cpu-stats, one "cpu NAME VALUE" line each.
void print_cpu_stats(std::FILE* out, const ComRun& run);
