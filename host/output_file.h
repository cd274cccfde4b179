// The host programs' outputs (standard output, the trace) written so that no
// failure passes unnoticed: every write, the last flush and the close are
// checked, and the first failure is kept for one line at the end. And the
// check made before any output is opened, that no output would overwrite
// the sample file or another output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// Writing an output failed (as BSD's EX_IOERR): the exit code when the
// program itself would have exited 0.
constexpr int EXIT_OUTPUT_FAILED = 74;

class CheckedOutput {
public:
    CheckedOutput() = default;
    ~CheckedOutput();
    CheckedOutput(const CheckedOutput&) = delete;
    CheckedOutput& operator=(const CheckedOutput&) = delete;

    // Creates or empties the file at `path`; false, with error() telling
    // why, when it cannot.
    bool create(const std::string& path);
    // Writes to a descriptor that is already open (1 for standard output);
    // `name` names it in the message.
    void adopt(int fd, const std::string& name);

    // For the code that writes; fully buffered. Null before create/adopt.
    std::FILE* file() const { return file_; }

    // Flushes and closes. False when that or any write before it failed;
    // error() then tells which output and why, in one line.
    bool close();
    const std::string& error() const { return error_; }

private:
    static ssize_t write_cookie(void* self, const char* data, size_t bytes);
    static int close_cookie(void* self);
    void failed(int error_number);
    void open_stream();

    std::FILE* file_ = nullptr;
    int fd_ = -1;
    std::string name_;
    int first_errno_ = 0;
    std::string error_;
};

// A file the program reads or writes, named for the message.
struct NamedFile {
    std::string what;  // "--trace", "the sample file", ...
    std::string path;
};

// Before anything is opened for writing: the one-line message (without the
// program's name) when an output would write over an input (the sample
// file), over another output or over standard output redirected to a file,
// or when standard output is an input; empty when all are apart. Files are
// compared by device and inode where they exist, so links are caught, and by
// their absolute path (through links) where they do not yet. Character
// devices (/dev/null, a terminal) are never a clash.
std::string output_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                         bool check_stdout);
