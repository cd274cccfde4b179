// klangor-prep's command line: prepares a sound file for KLANGOR at one
// play rate, or checks an existing sample file against a rate.
#pragma once

#include <cstdio>

#include "host/exit_codes.h"

// Exit codes, those of every host program (host/exit_codes.h).
constexpr int PREP_EXIT_DONE = 0;
constexpr int PREP_EXIT_USAGE = EXIT_BAD_ARGUMENTS;       // wrong arguments, a rate out of range, an output = input
constexpr int PREP_EXIT_BAD_INPUT = EXIT_BAD_INPUT;       // not a sound it can read (or, for --check, a sound file), or no sound in it
constexpr int PREP_EXIT_NO_INPUT = EXIT_NO_INPUT;         // the input cannot be opened, or is a directory
constexpr int PREP_EXIT_CANNOT_WRITE = EXIT_CANNOT_WRITE; // the output cannot be written
constexpr int PREP_EXIT_IO_ERROR = EXIT_OUTPUT_FAILED;    // standard output failed, or an input from a pipe could not be copied

// The whole program: the report on `out`, one line on `err` for an error.
int prep_main(int argc, char** argv, std::FILE* out, std::FILE* err);
