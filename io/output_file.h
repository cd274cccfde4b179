// The one writer of output files, so that nothing the user owns is
// damaged: a file is put in place only once it is complete, a device, FIFO
// or symbolic link is never replaced, no open can block for ever, and a
// signal leaves no temporary file behind (where the file system allows
// an unnamed one, neither does SIGKILL or a crash).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// How an output reaches the name it was given.
enum class OutputMethod {
    // A regular file, new or existing: written to a temporary file in the
    // same directory, which takes the existing file's mode and owner, and
    // put in its place once complete. Where the file system has O_TMPFILE
    // (and /proc is there to name it through), the temporary file has no
    // name until then: a new name is linked to it, and an existing file
    // is replaced by a rename from a second name made for that moment.
    // Elsewhere it is named ".NAME.klangor-PID-N" from the start, and
    // renamed over the name.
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
// (which remove a named temporary file and then end the program as they
// would have). An unnamed temporary file goes with the program whatever
// ends it, SIGKILL and a crash too; a named one stays after those.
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
    // Makes a temporary file beside `dir` + `base` with `make(path, &slot)`
    // under the first free name: its result, -1 (errno set) when none.
    template <typename Make>
    int make_named_temp(const std::string& dir, const std::string& base, Make make);
    bool name_unnamed();
    bool open_in_place(int target_fd);
    // Done with the temporary file: removed (`remove`) or renamed already.
    void drop_temp(bool remove);
    void fail(const std::string& what, int error_number);

    std::string path_;  // as given, escaped for messages
    OutputMethod method_ = OutputMethod::stream;
    int fd_ = -1;
    int target_fd_ = -1;  // in_place: the file itself
    int temp_slot_ = -1;  // replace: the temporary file's entry for the signal handler
    std::string temp_;    // replace: the named temporary file
    bool unnamed_ = false;  // replace: fd_ is a file with no name (O_TMPFILE)
    std::string name_;    // replace: the name it is renamed to
    bool seekable_ = false;
    std::string error_;
};

// For the tests: whether a replacing output tries an unnamed temporary
// file first (true, the default), or makes a named one at once as on a
// file system without O_TMPFILE.
void output_file_try_unnamed(bool on);

// A temporary file that has no name (in $TMPDIR, or /tmp), open for
// reading and writing: it goes when it is closed, also when the program is
// killed. -1, with the reason, when none can be made.
int unnamed_temp_file(std::string* reason);
