// Plain reading and writing of files, for every Linux program and the web
// page: what the writer of output files, the checked stream and the clash
// check build on, and the one way an input is opened.
#pragma once

#include <sys/types.h>

#include <string>

// The reason for a failed call, as strerror tells it; EIO's when the call
// left errno at 0.
std::string error_text(int error_number);

// Opens `path` for reading: -1, with *error_number the reason, when it cannot
// be opened or is a directory (EISDIR), which a read would only fail on later.
int open_input_file(const std::string& path, int* error_number);

// Writes all of `bytes` to `fd`, again after a signal cut a write short:
// false, with errno set, when it cannot.
bool write_all(int fd, const char* data, size_t bytes);

// The name that writing `path` creates or replaces: where its chain of
// symbolic links ends (a relative link read from the link's own folder).
// Empty when the chain goes through /proc, whose links stand for open files
// (/dev/stdout, /dev/fd/N) rather than for names, or round in a loop.
std::string link_target(std::string path);

// Standard error sent to /dev/null while it lives, for libraries that write
// their own complaints there: the program tells what went wrong itself, in
// one line.
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_ = -1;
};
