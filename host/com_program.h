// klangor-sim --com: a DOS .COM program run on the emulated processor in
// place of the host build of KLANGOR.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/program_run.h"
#include "sim/cpu.h"
#include "sim/pc.h"

// Reads the program for --com: false, with the one-line reason ("--com
// PATH: ..."), when it cannot be read, is a directory, or is not the size
// of a .COM program. klangor-sim calls it before it opens any output.
bool read_com_file(const std::string& path, std::vector<uint8_t>* image, std::string* error);

// Loads `image`, read from `path` by read_com_file (with the map beside it,
// KLANGOR.map for KLANGOR.COM, if there is one, for the foreground's wait
// loop: host/program_map.h), and runs it with `args`, then the end-of-run
// check.
CheckedRun run_com_image(sim::Pc& pc, const std::string& path, const std::vector<uint8_t>& image,
                         const sim::CpuConfig& config, const std::vector<std::string>& args);

// read_com_file and run_com_image in one, for the tests and benchmarks.
CheckedRun run_com_program(sim::Pc& pc, const std::string& path, const sim::CpuConfig& config,
                           const std::vector<std::string>& args);

// The figures of --cpu-stats, one "cpu NAME VALUE" line each.
void print_cpu_stats(std::FILE* out, const CheckedRun& run);
