// The check made before any output is opened: that no output would write
// over an input or over another output.
#pragma once

#include <string>
#include <vector>

// A file the program reads or writes, named for the message.
struct NamedFile {
    std::string what;  // "--trace", "the sample file", ...
    std::string path;
};

// Before anything is opened for writing: the one-line message (without the
// program's name) when an output would write over an input (the sample
// file), over another output or over standard output redirected to a file
// (or is the pipe standard output goes to), or when standard output is an
// input; empty when all are apart. Files are
// compared by device and inode where they exist, so links are caught, and by
// their absolute path (through links) where they do not yet. Character
// devices (/dev/null, a terminal) are never a clash.
std::string output_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                         bool check_stdout);
