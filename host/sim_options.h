// The options of klangor-sim, which come before the program's own two
// arguments: one table (sim_options.cpp) of rules of a few kinds, from which
// the values, the messages for bad ones and the help text all come.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/cpu.h"
#include "sim/pc.h"

struct SimOptions {
    bool fast = false;       // no real-time pacing
    std::string trace_path;  // empty: no trace
    sim::PcConfig pc;
    // Sound (speaker/ and host/speaker_audio): a WAV file of the run, the sound card, and the
    // speaker model (cone and case filter) on or off.
    std::string wav_path;    // empty: no file
    bool play = false;
    bool no_filter = false;
    // A DOS .COM program run on the emulated processor instead of the host
    // build of KLANGOR; empty: the host build.
    std::string com_path;
    sim::CpuConfig cpu;
    bool cpu_stats = false;  // figures of the processor's run on stderr
    // The run's limit in virtual time, in thousandths of a second; 0 for
    // the default (default_time_limit_ms).
    uint64_t time_limit_ms = 0;
};

// The default limit in virtual time: a minute, and ten times as long as
// the sample file (`path`, 0 bytes when it cannot be looked at) plays at
// the rate given (`rate_text`; at the lowest rate KLANGOR takes when it
// is not a rate), so that no real playback, on the slowest processor
// that loses interrupts, meets it.
uint64_t default_time_limit_ms(const char* rate_text, const char* path);
// The limit in timer clocks, for the simulated PC.
uint64_t time_limit_clocks(uint64_t ms);

enum class ParseStatus { run, help, version, bad_option };

struct ParseResult {
    ParseStatus status;
    // argv index of the program's first argument (argc if there is none).
    int first_program_arg;
    // For bad_option: the one-line message, without a line end.
    std::string message;
};

// Options are the leading arguments that start with "--"; "--" alone ends
// them. Everything after goes to the program unchanged.
ParseResult parse_sim_options(int argc, char** argv, SimOptions* options);
void print_sim_help(std::FILE* out);
