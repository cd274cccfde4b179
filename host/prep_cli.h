// klangor-prep's command line: prepares a sound file for KLANGOR at one
// play rate, or checks an existing sample file against a rate.
#pragma once

#include <cstdio>

#include "io/exit_codes.h"

// Its exit codes are those of io/exit_codes.h: 64 wrong arguments or an
// output that is an input; 65 not a sound, or no sound; 66 an input that
// cannot be opened; 73 the output cannot be written; 74 standard output
// failed, or an input from a pipe could not be copied.

// The whole program: the report on `out`, one line on `err` for an error.
int prep_main(int argc, char** argv, std::FILE* out, std::FILE* err);
