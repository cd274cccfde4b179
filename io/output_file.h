// Every output the host programs write, in one place, so that nothing the
// user owns is damaged: a file is put in place only once it is complete, a
// device, FIFO or symbolic link is never replaced, no open can block for
// ever, and a signal leaves no temporary file behind. On top of that, the
// checked stream for standard output and text files (every write, the last
// flush and the close checked, the first failure kept for one line at the
// end), and the check made before any output is opened, that no output
// would overwrite an input or another output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

// How an output reaches the name it was given.
enum class OutputMethod {
    // A regular file, new or existing: written to a temporary file in the
    // same directory, which takes the existing file's mode and owner, and
    // renamed over the name once complete.
    replace,
    // An existing regular file that a rename would not keep whole: one with
    // more than one link (a rename would cut them off), one whose owner the
    // program cannot give a new file, one in a directory the program cannot
    // write, or one named through /proc (/dev/fd/N). Written to an unnamed
    // temporary file and copied into the file once complete, so that the
    // file keeps its inode, links, mode and owner.
    in_place,
    // Not a regular file (a character or block device, a FIFO, a pipe, a
    // terminal): written to as the program goes. A FIFO that no process
    // reads is refused at once rather than waited for.
    stream,
};

// One output file. Opening it touches nothing the user owns: an existing
// file keeps its content until commit(), and is left as it was by
// discard(), by the destructor, and by SIGHUP, SIGINT, SIGTERM or SIGPIPE
// (which remove the temporary file and then end the program as they would
// have).
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False, with error() telling why ("cannot write PATH: reason"), when
    // `path` cannot be written: a directory, a missing folder, a FIFO
    // nobody reads, no permission.
    bool open(const std::string& path);
    // The descriptor to write to; -1 when not open.
    int fd() const { return fd_; }
    OutputMethod method() const { return method_; }
    // Whether what was written can be written over again (a WAV header's
    // lengths, last): always, but for a stream that does not seek.
    bool seekable() const { return seekable_; }

    // Puts what was written in place (renamed over the name, or copied into
    // the file) and closes it. False, with error() ("error writing PATH:
    // reason"), when that fails; the name then keeps what it had.
    bool commit();
    // Closes it without putting anything in place.
    void discard();
    const std::string& error() const { return error_; }

private:
    bool open_replacing(const std::string& name, bool exists, const struct stat& existing);
    bool open_in_place(int target_fd);
    // Done with the temporary file: removed (`remove`) or renamed already.
    void drop_temp(bool remove);
    void fail(const std::string& what, int error_number);

    std::string path_;  // as given, for messages
    OutputMethod method_ = OutputMethod::stream;
    int fd_ = -1;
    int target_fd_ = -1;  // in_place: the file itself
    int temp_slot_ = -1;  // replace: the temporary file's entry for the signal handler
    std::string temp_;    // replace: the temporary file
    std::string name_;    // replace: the name it is renamed to
    bool seekable_ = false;
    std::string error_;
};

// Writes all of `bytes` to `fd`, again after a signal cut a write short:
// false, with errno set, when it cannot.
bool write_all(int fd, const char* data, size_t bytes);

// A temporary file that has no name (in $TMPDIR, or /tmp), open for
// reading and writing: it goes when it is closed, also when the program is
// killed. -1, with the reason, when none can be made.
int unnamed_temp_file(std::string* reason);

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
