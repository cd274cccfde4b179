// The options of klangor-sim, which come before the program's own two
// arguments. Kept apart from main so that more options (sound output) can be
// added to the table in sim_options.cpp without touching the rest.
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
    // Sound (host/audio): a WAV file of the run, the sound card, and the
    // speaker model (cone and case filter) on or off.
    std::string wav_path;    // empty: no file
    bool play = false;
    bool no_filter = false;
    // A DOS .COM program run on the emulated processor instead of the host
    // build of KLANGOR; empty: the host build.
    std::string com_path;
    sim::CpuConfig cpu;
    bool cpu_stats = false;  // figures of the processor's run on stderr
};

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

// Strict value parsers for the options' rules: the whole text, nothing
// before or after it, no signs, no blanks.
// Decimal digits (leading zeros fine), at most `max`.
bool parse_decimal(const char* text, uint64_t max, uint64_t* value);
// One or two hex digits, either case, with "0x" before or "h" after or neither.
bool parse_hex_byte(const char* text, uint8_t* value);
// HH:MM:SS, two digits each, 00:00:00 to 23:59:59; seconds since midnight.
bool parse_time(const char* text, uint32_t* seconds);
// The one-line message for a value an option does not take:
// "OPTION: 'VALUE' is not WHAT", with control characters in the value escaped.
std::string bad_value(const char* option, const char* value, const std::string& what);
// `text` with backslashes, quotes and control characters escaped (\t, \n,
// \xNN), fit for a one-line message.
std::string quoted(const std::string& text);
