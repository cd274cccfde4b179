// The exit codes the Linux programs give beyond KLANGOR's own (0 to 5,
// player/klangor.h), after BSD's sysexits, and the one way they report a
// failure.
#pragma once

#include <cstdio>
#include <string>

// A bad option, argument or option value, or an output that would write over
// an input (EX_USAGE). Nothing is run or written.
constexpr int EXIT_BAD_ARGUMENTS = 64;
// klangor-prep: the input is not a sound it can read, or holds no sound
// (EX_DATAERR).
constexpr int EXIT_BAD_INPUT = 65;
// klangor-prep: the input cannot be opened, or is a directory (EX_NOINPUT).
constexpr int EXIT_NO_INPUT = 66;
// The run broke one of the simulated PC's checks, or the emulated processor
// met something it cannot run (EX_SOFTWARE).
constexpr int EXIT_CHECK_FAILED = 70;
// klangor-prep: the output cannot be written (EX_CANTCREAT).
constexpr int EXIT_CANNOT_WRITE = 73;
// Writing an output failed; for klangor-prep also copying an input from a
// pipe, to read it twice (EX_IOERR).
constexpr int EXIT_OUTPUT_FAILED = 74;

// The user's text (a name, a path, an option value) as a failure report
// shows it, so that the report stays one line and says what was typed:
// backslashes, `quote` (the quotes the message puts around it, if any) and
// control characters escaped (\t, \n, \xNN).
inline std::string escaped(const std::string& text, char quote = '\0')
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || (quote != '\0' && c == quote)) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// One failure, one line: "PROGRAM: MESSAGE" on `err`, after what the program
// has written to standard output. Returns `code`, the exit code for it.
inline int report_failure(const char* program, int code, const std::string& message, std::FILE* err = stderr)
{
    std::fflush(stdout);
    std::fprintf(err, "%s: %s\n", program, message.c_str());
    return code;
}

// The exit code once the outputs are closed: the program's own code wins
// when it is not 0; otherwise EXIT_OUTPUT_FAILED when an output failed.
constexpr int exit_code_after_outputs(int code, bool output_failed)
{
    return code != 0 ? code : output_failed ? EXIT_OUTPUT_FAILED : 0;
}
