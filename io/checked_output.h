// The checked stream, for standard output and text files: every write, the
// last flush and the close checked, the first failure kept for one line at
// the end.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "io/output_file.h"

class CheckedOutput {
public:
    CheckedOutput() = default;
    ~CheckedOutput();
    CheckedOutput(const CheckedOutput&) = delete;
    CheckedOutput& operator=(const CheckedOutput&) = delete;

    // Opens `path` as an OutputFile; false, with error() telling why, when
    // it cannot.
    bool create(const std::string& path);
    // Writes to a descriptor that is already open (1 for standard output);
    // `name` names it in the message.
    void adopt(int fd, const std::string& name);

    // For the code that writes; fully buffered. Null before create/adopt.
    std::FILE* file() const { return file_; }

    // Flushes and closes; a created file is put in place when every write
    // succeeded, and left as it was when one failed. False when that or
    // any write before it failed; error() then tells which output and why,
    // in one line. Without it, the destructor leaves a created file as it
    // was (and flushes standard output).
    bool close();
    const std::string& error() const { return error_; }

private:
    static ssize_t write_cookie(void* self, const char* data, size_t bytes);
    static int close_cookie(void* self);
    void failed(int error_number);
    void open_stream();

    std::FILE* file_ = nullptr;
    int fd_ = -1;
    OutputFile output_;  // for create
    bool adopted_ = false;
    std::string name_;
    int first_errno_ = 0;
    std::string error_;
};

// Flushes `out` and tells whether everything written to it made it out:
// empty if so, else "error writing NAME: reason".
std::string flush_error(std::FILE* out, const std::string& name);
// The exit code after --help or --version: 0 when standard output took all
// of it, else EXIT_OUTPUT_FAILED with "PROGRAM: error writing standard
// output: reason" on standard error.
int finish_standard_output(const char* program);
