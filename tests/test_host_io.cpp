// The host programs as Unix tools, run as the user runs them: the sample
// file from a pipe or a FIFO with a slow writer, every output failing
// (/dev/full), every way an output could write over the sample file or
// another output, and klangor-sim's option values. Each case checks the exit
// code and the first words of the one line on standard error, and that the
// sample file is left as it was.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "io/file_io.h"
#include "io/output_file.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Any program still running after this is stuck; it is killed and fails.
constexpr unsigned RUN_LIMIT_SECONDS = 20;

enum class Feed {
    none,       // standard input is /dev/null
    stdin_pipe, // the sample, slowly, into a pipe on standard input
    fifo,       // the sample, slowly, into the FIFO @fifo
};

struct Case {
    const char* name;
    std::vector<std::string> args;  // [0] is "klangor" or "klangor-sim"; "@x" is x in the test's folder
    Feed feed;
    const char* stdout_to;  // nullptr: a file of its own; else a path, appended to
    int code;
    const char* first_words;  // of standard error; "" for nothing on it
    bool trace_as_from_file;  // @t.txt is the trace of the same run from the file itself
    const char* last_words = "";  // of standard error's line
};

// The sample: 4000 bytes, fed to pipes in pieces with pauses between.
constexpr size_t SAMPLE_BYTES = 4000;
constexpr size_t FEED_PIECES = 4;
constexpr auto FEED_PAUSE = std::chrono::milliseconds(30);

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A sample file's bytes: a loud square wave with a little ripple.
std::string square_wave(size_t bytes)
{
    std::string sample;
    for (size_t i = 0; i < bytes; ++i)
        sample += static_cast<char>(128 + (i % 40 < 20 ? 60 : -60) + i % 7);
    return sample;
}

// In a forked child: runs the program args[0] with these as its standard
// input, output and error, and SDL's stand-in sound driver, as a shell
// would on a machine without sound. Never returns.
[[noreturn]] void exec_program(std::vector<std::string> args, int in_fd, int out_fd, int err_fd)
{
    alarm(RUN_LIMIT_SECONDS);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// A name for a folder of the running test's own, in the test process's:
// short, since the programs (and DOS, with --com) get paths inside it.
std::string own_folder_name(const std::string& prefix)
{
    static int tests = 0;
    return prefix + "-" + std::to_string(++tests);
}

class HostIoTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = test_temp_dir(own_folder_name("host-io"));
        sample_ = square_wave(SAMPLE_BYTES);
        std::ofstream(dir_ / "s.raw", std::ios::binary) << sample_;
        fs::create_symlink("s.raw", dir_ / "link.raw");
        fs::create_hard_link(dir_ / "s.raw", dir_ / "hard.raw");
        fs::create_symlink("new.txt", dir_ / "dangling");
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        // Outputs of an earlier run, which a refused one must leave as they are.
        std::ofstream(dir_ / "keep.txt") << "kept\n";
        std::ofstream(dir_ / "keep.wav") << "kept\n";
        fs::create_directory(dir_ / "folder");
        std::ofstream(dir_ / "big.com", std::ios::binary) << std::string(70000, '\x90');
        // out 61h,al; jmp short back: port writes for ever.
        std::ofstream(dir_ / "loop.com", std::ios::binary) << std::string("\xE6\x61\xEB\xFC");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string expand(const std::string& arg) const
    {
        return arg.starts_with("@") ? (dir_ / arg.substr(1)).string() : arg;
    }

    // A child that writes the sample to `fd` (or opens `path` first) in
    // pieces with pauses, as a slow producer would.
    pid_t start_writer(int fd, const std::string& path) const
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        alarm(RUN_LIMIT_SECONDS);
        if (fd < 0)
            fd = open(path.c_str(), O_WRONLY);
        const size_t piece = SAMPLE_BYTES / FEED_PIECES;
        for (size_t at = 0; fd >= 0 && at < SAMPLE_BYTES; at += piece) {
            if (at != 0)
                std::this_thread::sleep_for(FEED_PAUSE);
            if (write(fd, sample_.data() + at, piece) != static_cast<ssize_t>(piece))
                _exit(1);
        }
        _exit(fd >= 0 ? 0 : 1);
    }

    struct Result {
        int code;
        std::string err;
        std::string out;
    };

    Result run(const Case& c) const
    {
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(expand(a));
        args[0] = args[0] == "klangor" ? KLANGOR_PROGRAM : KLANGOR_SIM_PROGRAM;

        const fs::path out_path = c.stdout_to != nullptr ? fs::path(expand(c.stdout_to)) : dir_ / "stdout.txt";
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int err_fd = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_t writer = -1;
        if (c.feed == Feed::stdin_pipe) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                return Result{-1, "pipe", ""};
            writer = start_writer(ends[1], "");
            close(ends[1]);
            close(in_fd);
            in_fd = ends[0];
        } else if (c.feed == Feed::fifo) {
            writer = start_writer(-1, expand("@fifo"));
        }

        const pid_t pid = fork();
        if (pid == 0)
            exec_program(args, in_fd, out_fd, err_fd);
        close(in_fd);
        close(out_fd);
        close(err_fd);
        int status = 0;
        waitpid(pid, &status, 0);
        if (writer > 0) {
            int writer_status = 0;
            waitpid(writer, &writer_status, 0);
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return Result{code, read_all(dir_ / "stderr.txt"), c.stdout_to == nullptr ? read_all(out_path) : ""};
    }

    // The folder's files with their sizes and a hash of what they hold, but
    // for those the harness itself makes.
    std::map<std::string, std::string> files() const
    {
        std::map<std::string, std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
            const std::string bytes = e.is_regular_file() ? read_all(e.path()) : "";
            names[e.path().filename().string()] =
                std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
        }
        for (const char* own : {"stdout.txt", "stderr.txt", "out.txt"})
            names.erase(own);
        return names;
    }

    fs::path dir_;
    std::string sample_;
};

const char* const SIM = "klangor-sim";

const std::vector<Case> CASES = {
    // The sample from wherever open() leads: a pipe, a FIFO with a slow
    // writer, a character device. Short reads from a pipe are not its end.
    {"pipe", {SIM, "--fast", "--trace", "@t.txt", "8000", "/dev/stdin"}, Feed::stdin_pipe, nullptr, 0, "", true},
    {"fifo", {SIM, "--fast", "--trace", "@t.txt", "8000", "@fifo"}, Feed::fifo, nullptr, 0, "", true},
    {"char_device", {SIM, "--fast", "8000", "/dev/null"}, Feed::none, nullptr, 0, "", false},
    {"klangor_pipe", {"klangor", "22050", "/dev/stdin"}, Feed::stdin_pipe, nullptr, 0, "", false},
    // A read the host fails (EIO: address 0 of its own memory) is still
    // the program's "?Error reading", code 5.
    {"read_fails", {SIM, "--fast", "8000", "/proc/self/mem"}, Feed::none, nullptr, 5, "", false},

    // A failed output: one line, code 74 when the program would have given
    // 0, the program's own code when not.
    {"trace_full", {SIM, "--fast", "--trace", "/dev/full", "8000", "@s.raw"}, Feed::none, nullptr, 74,
     "klangor-sim: error writing /dev/full: No space left on device", false},
    {"wav_full", {SIM, "--fast", "--wav", "/dev/full", "8000", "@s.raw"}, Feed::none, nullptr, 74,
     "klangor-sim: error writing /dev/full: No space left on device", false},
    {"stdout_full", {SIM, "--fast", "8000", "@s.raw"}, Feed::none, "/dev/full", 74,
     "klangor-sim: error writing standard output: No space left on device", false},
    {"klangor_stdout_full", {"klangor", "22050", "@s.raw"}, Feed::none, "/dev/full", 74,
     "klangor: error writing standard output: No space left on device", false},
    {"bad_rate_wins", {SIM, "--fast", "1", "@s.raw"}, Feed::none, "/dev/full", 2,
     "klangor-sim: error writing standard output", false},
    {"read_error_wins", {SIM, "--fast", "--read-error-at", "100", "--trace", "/dev/full", "8000", "@s.raw"},
     Feed::none, nullptr, 5, "klangor-sim: error writing /dev/full", false},

    // Nothing written over the sample file or another output, by name,
    // through links, or by the shell's redirection of standard output.
    {"trace_is_sample", {SIM, "--fast", "--trace", "@s.raw", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: refusing to write --trace", false},
    {"wav_is_sample", {SIM, "--fast", "--wav", "@s.raw", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: refusing to write --wav", false},
    {"symlink_to_sample", {SIM, "--fast", "--trace", "@link.raw", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: refusing to write --trace", false},
    {"hard_link_to_sample", {SIM, "--fast", "--wav", "@hard.raw", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: refusing to write --wav", false},
    {"sample_not_there_yet", {SIM, "--fast", "--trace", "@new.raw", "8000", "@new.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: refusing to write --trace", false},
    {"trace_is_com_program", {SIM, "--fast", "--com", "@s.raw", "--trace", "@link.raw", "8000", "/dev/null"},
     Feed::none, nullptr, 64, "klangor-sim: refusing to write --trace", false},
    {"fifo_both_ways", {SIM, "--fast", "--trace", "@fifo", "8000", "@fifo"}, Feed::none, nullptr, 64,
     "klangor-sim: refusing to write --trace", false},
    {"two_outputs_one_new_file", {SIM, "--fast", "--trace", "@new.txt", "--wav", "@./new.txt", "8000", "@s.raw"},
     Feed::none, nullptr, 64, "klangor-sim: refusing to write --wav", false},
    {"dangling_link_to_output", {SIM, "--fast", "--trace", "@dangling", "--wav", "@new.txt", "8000", "@s.raw"},
     Feed::none, nullptr, 64, "klangor-sim: refusing to write --wav", false},
    {"trace_is_stdout", {SIM, "--fast", "--trace", "@out.txt", "8000", "@s.raw"}, Feed::none, "@out.txt", 64,
     "klangor-sim: refusing to write standard output", false},
    {"stdout_is_sample", {SIM, "--fast", "8000", "@s.raw"}, Feed::none, "@s.raw", 64,
     "klangor-sim: refusing to write standard output", false},
    {"klangor_stdout_is_sample", {"klangor", "22050", "@link.raw"}, Feed::none, "@s.raw", 64,
     "klangor: refusing to write standard output", false},
    {"devices_may_be_shared", {SIM, "--fast", "--trace", "/dev/null", "--wav", "/dev/null", "8000", "@s.raw"},
     Feed::none, nullptr, 0, "", false},

    // The end-of-run check: a Ctrl-C before the program's own handler is in
    // place ends it at once (one line, code 70); one during playback stops
    // the playback, and DOS ends the program later, at the console call
    // where the program hands it the break (the same line and code; the
    // machine given back is checked in test_program_run.cpp).
    {"ctrl_c_before_handler", {SIM, "--fast", "--break-at", "0", "8000", "@s.raw"}, Feed::none, nullptr, 70,
     "klangor-sim: end-of-run check: ended by DOS at a Ctrl-C (INT 23h) at clock 4", false},
    {"ctrl_c_while_playing", {SIM, "--fast", "--break-at", "100000", "8000", "@s.raw"}, Feed::none, nullptr, 70,
     "klangor-sim: end-of-run check: ended by DOS at a Ctrl-C (INT 23h) at clock ", false},

    // Option values: digits only, no signs or blanks; one line each.
    {"model_byte_tab", {SIM, "--model-byte", "\tFC", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --model-byte: '\\tFC' is not a hex byte", false},
    {"model_byte_blank", {SIM, "--model-byte", " FC", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --model-byte: ' FC' is not a hex byte", false},
    {"model_byte_sign", {SIM, "--model-byte=+FC", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --model-byte: '+FC' is not a hex byte", false},
    {"model_byte_0x", {SIM, "--fast", "--model-byte", "0xFC", "8000", "@s.raw"}, Feed::none, nullptr, 0, "", false},
    {"model_byte_h", {SIM, "--fast", "--model-byte", "fch", "8000", "@s.raw"}, Feed::none, nullptr, 0, "", false},
    {"rtc_plus", {SIM, "--rtc", "+1:+2:+3", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --rtc: '+1:+2:+3' is not a time", false},
    {"rtc_minus", {SIM, "--rtc", "-0:-0:-0", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --rtc: '-0:-0:-0' is not a time", false},
    {"free_kib_sign", {SIM, "--free-kib", "+300", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --free-kib: '+300' is not a number", false},
    {"read_error_at_blank", {SIM, "--read-error-at", " 5", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --read-error-at: ' 5' is not a file offset", false},
    {"help_with_value", {SIM, "--help=x"}, Feed::none, nullptr, 64, "klangor-sim: --help: takes no value", false},

    // Every check before any output is opened: outputs of an earlier run
    // are left as they were when the options, the program for --com or an
    // output are refused. The message says why.
    {"com_missing", {SIM, "--fast", "--trace", "@keep.txt", "--wav", "@keep.wav", "--com", "@none.com", "8000", "@s.raw"},
     Feed::none, nullptr, 64, "klangor-sim: --com ", false, ": No such file or directory"},
    {"com_directory", {SIM, "--fast", "--trace", "@keep.txt", "--com", "@folder", "8000", "@s.raw"}, Feed::none,
     nullptr, 64, "klangor-sim: --com ", false, ": Is a directory"},
    {"com_too_long", {SIM, "--fast", "--wav", "@keep.wav", "--com", "@big.com", "8000", "@s.raw"}, Feed::none,
     nullptr, 64, "klangor-sim: --com ", false, "a .COM program is 1 to 65024 bytes long; this one is 70000 bytes long"},
    {"com_fifo", {SIM, "--fast", "--trace", "@keep.txt", "--com", "@fifo", "8000", "@s.raw"}, Feed::none, nullptr, 64,
     "klangor-sim: --com ", false, ": not a regular file (a FIFO, a device or a socket); a program is read from a file"},
    // A program that never ends stops at the limit, its trace as far as it
    // went.
    {"com_endless", {SIM, "--fast", "--time-limit", "0.01", "--trace", "@t.txt", "--com", "@loop.com", "8000", "@s.raw"},
     Feed::none, nullptr, 70, "klangor-sim: simulated PC at clock 11931: ", false,
     "the run reached its limit of 0.010 s of virtual time, and was stopped there"},
    {"option_after_outputs", {SIM, "--trace", "@keep.txt", "--wav", "@keep.wav", "--free-kib", "999", "8000", "@s.raw"},
     Feed::none, nullptr, 64, "klangor-sim: --free-kib: '999' is not", false},
    {"second_output_cannot_be_written", {SIM, "--fast", "--trace", "@keep.txt", "--wav", "@folder", "8000", "@s.raw"},
     Feed::none, nullptr, 64, "klangor-sim: cannot write ", false, ": Is a directory"},
};

TEST_F(HostIoTest, UnixToolCases)
{
    // The trace of the sample read from a plain file, for the pipe cases.
    const Result reference = run(Case{"file", {SIM, "--fast", "--trace", "@ref.txt", "8000", "@s.raw"}, Feed::none,
                                      nullptr, 0, "", false});
    ASSERT_EQ(reference.code, 0) << reference.err;
    const std::string reference_trace = read_all(dir_ / "ref.txt");
    ASSERT_NE(reference_trace.find(" irq 0"), std::string::npos);

    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        for (const char* old : {"t.txt", "out.txt", "stdout.txt"})
            fs::remove(dir_ / old);
        const std::map<std::string, std::string> before = files();
        const Result r = run(c);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (*c.first_words == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.first_words)) << r.err;
            EXPECT_TRUE(r.err.ends_with(std::string(c.last_words) + "\n")) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_EQ(read_all(dir_ / "s.raw"), sample_);
        if (c.code == 64) {
            // Refused before anything was written, or played.
            EXPECT_EQ(files(), before);
            EXPECT_EQ(r.out, "");
        }
        if (c.trace_as_from_file) {
            EXPECT_EQ(read_all(dir_ / "t.txt"), reference_trace);
        }
    }
}

}  // namespace

// ---- Outputs that nothing damages -------------------------------------------
//
// Each program's outputs named every way a user may name them, and each
// program interrupted by the signals a shell or a pipe sends; every case
// checks what is left on disk: the name still the kind of thing it was
// (file, link, device, FIFO), holding the complete new output or what it
// held before, an existing file's mode and links kept, and no file more or
// less in its folder.

namespace {

enum class Target {
    fresh,          // a name not there yet
    linked,         // a file of mode 600 with a second hard link
    symlink,        // a symbolic link to a file of mode 640
    dangling,       // a symbolic link to a name not there yet
    device,         // a character device (the null device)
    fifo,           // a FIFO that the test reads
    fifo_unread,    // a FIFO that nobody reads
    locked,         // a file of mode 600 in a folder the program cannot write
    locked_fresh,   // a new name in that folder
    read_only,      // a file of mode 444 (which a rename could replace)
    long_fresh,     // a new name of 255 characters
    long_existing,  // a file of mode 600 with a name of 255 characters
};

struct OutputCase {
    const char* name;
    const char* option;  // klangor-sim's output: "--trace" or "--wav"
    Target target;
    int signal;          // sent mid-run (0: none)
    bool short_of_space; // the file size limit fails the writing part way (EFBIG)
    int code;            // the exit code, when no signal is sent
    const char* first_words;  // of standard error ("" for nothing)
};

constexpr size_t LONG_SAMPLE_BYTES = 16000;  // 2 s at 8000 Hz: runs at the real pace last that long
const std::string OLD = "old\n";

// Runs as `nobody` when the test runs as root, for whom no folder is locked.
constexpr uid_t NOBODY = 65534;

class SafeOutputTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = test_temp_dir(own_folder_name("outputs"));
        // Others may pass through it and the folders above it in the test
        // process's own: `nobody` runs the locked cases.
        for (fs::path p = dir_; p != test_temp_dir().parent_path(); p = p.parent_path())
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(dir_ / "s.raw", std::ios::binary) << square_wave(LONG_SAMPLE_BYTES);
    }
    void TearDown() override
    {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_))
            if (e.is_directory() && !e.is_symlink())
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // The case's folder, with the output named as the case says; `ext` is
    // the output's extension. Empty when the case cannot be made here.
    std::string make_target(const fs::path& c, Target target, const std::string& ext)
    {
        fs::create_directories(c);
        const fs::path out = c / ("out." + ext);
        const std::string long_name = std::string(255 - 1 - ext.size(), 'n') + "." + ext;
        const auto old_file = [](const fs::path& p, fs::perms mode) {
            std::ofstream(p, std::ios::binary) << OLD;
            fs::permissions(p, mode);
        };
        constexpr fs::perms MODE_600 = fs::perms::owner_read | fs::perms::owner_write;
        switch (target) {
        case Target::fresh:
            return out;
        case Target::linked:
            old_file(out, MODE_600);
            fs::create_hard_link(out, c / ("also." + ext));
            return out;
        case Target::symlink:
            old_file(c / ("real." + ext), MODE_600 | fs::perms::group_read);
            fs::create_symlink("real." + ext, out);
            return out;
        case Target::dangling:
            fs::create_symlink("real." + ext, out);
            return out;
        case Target::device:
            // A null device of the case's own: one that a faulty writer
            // replaced would be this one, not the machine's.
            if (mknod((c / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
                return c / "null";
            return geteuid() == 0 ? "" : "/dev/null";
        case Target::fifo:
        case Target::fifo_unread:
            mkfifo(out.c_str(), 0600);
            return out;
        case Target::locked:
        case Target::locked_fresh: {
            const fs::path locked = c / "locked";
            fs::create_directory(locked);
            const fs::path p = locked / ("out." + ext);
            if (target == Target::locked) {
                old_file(p, MODE_600);
                if (geteuid() == 0 && chown(p.c_str(), NOBODY, NOBODY) != 0)
                    return "";
            }
            fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            return p;
        }
        case Target::read_only:
            // In a folder the program may write, where a rename could
            // replace it.
            old_file(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            if (geteuid() == 0 && (chown(out.c_str(), NOBODY, NOBODY) != 0 || chown(c.c_str(), NOBODY, NOBODY) != 0))
                return "";
            return out;
        case Target::long_fresh:
            return c / long_name;
        case Target::long_existing:
            old_file(c / long_name, MODE_600);
            return c / long_name;
        }
        return "";
    }

    // Every name under `c`, with its kind, size and mode: what a case may
    // not change but for its output.
    static std::set<std::string> listing(const fs::path& c)
    {
        std::set<std::string> names;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(c)) {
            struct stat st;
            lstat(e.path().c_str(), &st);
            names.insert(e.path().lexically_relative(c).string() + " " + std::to_string(st.st_mode));
        }
        return names;
    }

    struct Run {
        int code = -1;         // the exit code, or -1 when ended by a signal
        int signal = 0;        // the signal that ended it
        std::string err;
        std::string from_fifo; // what the test read from a FIFO target
    };

    // Runs `args` ([0] the program) with standard output to `stdout_path`;
    // `fifo`: a FIFO for the test to read meanwhile; `input_fifo`: a FIFO
    // a child writes `input` into, whole, or (`half`) the first half at once
    // and the rest never, so that the program waits on it.
    Run run(std::vector<std::string> args, const OutputCase& c, const std::string& stdout_path,
            const std::string& fifo, bool as_nobody, const std::string& input_fifo = "",
            const std::string& input = "", bool half = false)
    {
        Run r;
        int fifo_read = -1, fifo_hold = -1;
        std::thread reader;
        if (!fifo.empty()) {
            // The test holds a writing end too, so that its reads see no end
            // before the program's run is over.
            fifo_read = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            fifo_hold = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            fcntl(fifo_read, F_SETFL, 0);
            reader = std::thread([fifo_read, &r] {
                char buffer[1 << 16];
                ssize_t n;
                while ((n = read(fifo_read, buffer, sizeof buffer)) > 0)
                    r.from_fifo.append(buffer, static_cast<size_t>(n));
            });
        }
        pid_t feeder = -1;
        if (!input_fifo.empty()) {
            feeder = fork();
            if (feeder == 0) {
                alarm(RUN_LIMIT_SECONDS);
                const int fd = open(input_fifo.c_str(), O_WRONLY);
                const size_t bytes = half ? input.size() / 2 : input.size();
                for (size_t at = 0; fd >= 0 && at < bytes;) {
                    const ssize_t n = write(fd, input.data() + at, bytes - at);
                    if (n <= 0)
                        _exit(1);
                    at += static_cast<size_t>(n);
                }
                if (half)
                    pause();
                _exit(0);
            }
        }

        const int out_fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err_fd = open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = fork();
        if (pid == 0) {
            // As a shell starts it: no signal ignored or held.
            for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE})
                signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (c.short_of_space) {
                // A write past 4 KiB fails with EFBIG, as on a full disk.
                const rlimit limit{4096, 4096};
                setrlimit(RLIMIT_FSIZE, &limit);
                signal(SIGXFSZ, SIG_IGN);
            }
            if (as_nobody && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
                _exit(126);
            exec_program(args, open("/dev/null", O_RDONLY), out_fd, err_fd);
        }
        close(out_fd);
        close(err_fd);

        if (c.signal != 0) {
            // Mid-run: once the program has made its temporary file, named
            // or not, or after a while when it makes none.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < deadline && !has_temp_file(pid) && !has_unnamed_file(pid))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            kill(pid, c.signal);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (feeder > 0) {
            kill(feeder, SIGKILL);
            waitpid(feeder, nullptr, 0);
        }
        if (fifo_hold >= 0) {
            close(fifo_hold);
            reader.join();
            close(fifo_read);
        }
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        r.err = read_all(dir_ / "stderr.txt");
        return r;
    }

    // A second of a tone at 44.1 kHz, in the folder under `name`; `format`
    // as SF_FORMAT_WAV.
    std::string write_tone(const std::string& name, int format) const
    {
        const std::string path = (dir_ / name).string();
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 1;
        info.format = format | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        std::vector<short> tone(44100);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<short>(12000 * std::sin(static_cast<double>(i) * 0.0627));
        if (file != nullptr)
            sf_write_short(file, tone.data(), static_cast<sf_count_t>(tone.size()));
        sf_close(file);
        return path;
    }

    // Whether process `pid` holds a file in the folder that has no name
    // (O_TMPFILE: "/folder/#123 (deleted)" in /proc).
    bool has_unnamed_file(pid_t pid) const
    {
        std::error_code ignored;
        for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
            const std::string target = fs::read_symlink(e.path(), ignored).string();
            if (target.starts_with(dir_.string() + "/") && target.ends_with(" (deleted)"))
                return true;
        }
        return false;
    }

    // Whether process `pid` has made a named temporary file (one another
    // case left would not count).
    bool has_temp_file(pid_t pid) const
    {
        const std::string mark = ".klangor-" + std::to_string(pid) + "-";
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_))
            if (e.path().filename().string().find(mark) != std::string::npos)
                return true;
        return false;
    }

    // Runs one case with the output named `target` (made by make_target),
    // and checks what is left: `fresh_output` is what a complete run
    // writes, `from_fifo` what a FIFO reader gets of it.
    void check_case(const OutputCase& c, const fs::path& folder, const std::string& target, const Run& r,
                    const std::set<std::string>& before, const std::string& fresh_output,
                    const std::string& stream_output)
    {
        if (c.signal != 0) {
            EXPECT_EQ(r.signal, c.signal) << "exit code " << r.code << ", " << r.err;
        } else {
            EXPECT_EQ(r.code, c.code) << r.err;
        }
        if (*c.first_words == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.first_words)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        const bool written = c.signal == 0 && c.code == 0;

        // The name is still what it was; a new file only where the run
        // was complete.
        struct stat st;
        const bool exists = lstat(target.c_str(), &st) == 0;
        switch (c.target) {
        case Target::fresh:
        case Target::locked_fresh:
        case Target::long_fresh:
            EXPECT_EQ(exists, written);
            if (exists) {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());
            }
            break;
        case Target::dangling:
            EXPECT_TRUE(exists && S_ISLNK(st.st_mode));
            EXPECT_EQ(fs::exists(target), written);
            break;
        case Target::symlink:
            EXPECT_TRUE(exists && S_ISLNK(st.st_mode));
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            break;
        case Target::device:
            EXPECT_TRUE(exists && S_ISCHR(st.st_mode));
            break;
        case Target::fifo:
        case Target::fifo_unread:
            EXPECT_TRUE(exists && S_ISFIFO(st.st_mode));
            break;
        case Target::read_only:
            EXPECT_TRUE(exists && S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0444u);
            break;
        case Target::linked:
        case Target::locked:
        case Target::long_existing:
            EXPECT_TRUE(exists && S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(st.st_nlink, c.target == Target::linked ? 2u : 1u);
            break;
        }

        // What it holds.
        if (c.target == Target::fifo) {
            EXPECT_TRUE(r.from_fifo == stream_output) << r.from_fifo.size() << " bytes read from the FIFO";
        } else if (c.target != Target::device && c.target != Target::fifo_unread && fs::exists(target)) {
            const std::string now = read_all(target);
            EXPECT_TRUE(now == (written ? fresh_output : OLD)) << now.size() << " bytes";
            if (c.target == Target::linked) {
                EXPECT_TRUE(read_all(folder / fs::path(target).filename().replace_filename(
                                                  "also" + fs::path(target).extension().string())) == now);
            }
        }

        // Nothing else came or went: no temporary file left behind.
        std::set<std::string> after = listing(folder);
        std::set<std::string> expected = before;
        if (written && (c.target == Target::fresh || c.target == Target::long_fresh ||
                        c.target == Target::locked_fresh || c.target == Target::dangling)) {
            const fs::path made = c.target == Target::dangling ? fs::path(target).replace_filename(
                                                                      "real" + fs::path(target).extension().string())
                                                               : fs::path(target);
            struct stat made_st;
            lstat(made.c_str(), &made_st);
            expected.insert(made.lexically_relative(folder).string() + " " + std::to_string(made_st.st_mode));
        }
        if (written && c.target != Target::fresh && c.target != Target::long_fresh &&
            c.target != Target::locked_fresh && c.target != Target::dangling) {
            // Modes were checked above; here only names and kinds count.
            after.clear();
            expected.clear();
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder))
                after.insert(e.path().filename().string());
            for (const std::string& line : before)
                expected.insert(fs::path(line.substr(0, line.find(' '))).filename().string());
        }
        EXPECT_EQ(after, expected);
    }

    static mode_t current_umask()
    {
        const mode_t mask = umask(0);
        umask(mask);
        return mask;
    }

    fs::path dir_;
};

bool runs_as_nobody(Target target)
{
    return geteuid() == 0 &&
           (target == Target::locked || target == Target::locked_fresh || target == Target::read_only);
}

const char* const SIM_TRACE = "--trace";
const char* const SIM_WAV = "--wav";

const std::vector<OutputCase> SIM_OUTPUTS = {
    {"trace_fresh", SIM_TRACE, Target::fresh, 0, false, 0, ""},
    {"wav_linked_600", SIM_WAV, Target::linked, 0, false, 0, ""},
    {"trace_symlink", SIM_TRACE, Target::symlink, 0, false, 0, ""},
    {"wav_dangling_symlink", SIM_WAV, Target::dangling, 0, false, 0, ""},
    {"trace_device", SIM_TRACE, Target::device, 0, false, 0, ""},
    {"wav_device", SIM_WAV, Target::device, 0, false, 0, ""},
    {"trace_fifo", SIM_TRACE, Target::fifo, 0, false, 0, ""},
    {"wav_fifo_streams", SIM_WAV, Target::fifo, 0, false, 0, ""},
    {"wav_fifo_unread", SIM_WAV, Target::fifo_unread, 0, false, 64, "klangor-sim: cannot write "},
    {"trace_locked_folder", SIM_TRACE, Target::locked, 0, false, 0, ""},
    {"wav_locked_folder_fresh", SIM_WAV, Target::locked_fresh, 0, false, 64, "klangor-sim: cannot write "},
    {"trace_read_only", SIM_TRACE, Target::read_only, 0, false, 64, "klangor-sim: cannot write "},
    {"trace_long_name", SIM_TRACE, Target::long_fresh, 0, false, 0, ""},
    {"wav_long_name_existing", SIM_WAV, Target::long_existing, 0, false, 0, ""},
    {"wav_fresh_sigint", SIM_WAV, Target::fresh, SIGINT, false, 0, ""},
    {"trace_linked_sigterm", SIM_TRACE, Target::linked, SIGTERM, false, 0, ""},
    {"wav_symlink_sigpipe", SIM_WAV, Target::symlink, SIGPIPE, false, 0, ""},
    {"trace_long_name_sigint", SIM_TRACE, Target::long_existing, SIGINT, false, 0, ""},
    // Nothing can be done when SIGKILL comes: the temporary file has no
    // name to leave behind.
    {"wav_fresh_sigkill", SIM_WAV, Target::fresh, SIGKILL, false, 0, ""},
    {"trace_long_name_sigkill", SIM_TRACE, Target::long_existing, SIGKILL, false, 0, ""},
    {"wav_linked_short_of_space", SIM_WAV, Target::linked, 0, true, 74, "klangor-sim: error writing "},
    {"trace_fresh_short_of_space", SIM_TRACE, Target::fresh, 0, true, 74, "klangor-sim: error writing "},
};

// The samples of a WAV file (what follows its data chunk's header).
std::string wav_data(const std::string& wav)
{
    const size_t at = wav.find("data");
    return at == std::string::npos ? "" : wav.substr(at + 8);
}

TEST_F(SafeOutputTest, KlangorSim)
{
    const std::string sample = (dir_ / "s.raw").string();
    const OutputCase plain{"reference", "", Target::fresh, 0, false, 0, ""};
    for (const char* option : {SIM_TRACE, SIM_WAV}) {
        const std::string path = (dir_ / (option == SIM_WAV ? "ref.wav" : "ref.txt")).string();
        const Run reference =
            run({KLANGOR_SIM_PROGRAM, "--fast", option, path, "8000", sample}, plain, (dir_ / "stdout.txt").string(), "", false);
        ASSERT_EQ(reference.code, 0) << reference.err;
    }
    const std::string trace = read_all(dir_ / "ref.txt");
    const std::string wav = read_all(dir_ / "ref.wav");
    // Streamed, the WAV's header tells no lengths (0xFFFFFFFF); the samples
    // are the same.
    std::string streamed_header = wav.substr(0, 44);
    ASSERT_EQ(streamed_header.substr(36, 4), "data");
    streamed_header.replace(4, 4, "\xff\xff\xff\xff");
    streamed_header.replace(40, 4, "\xff\xff\xff\xff");

    for (const OutputCase& c : SIM_OUTPUTS) {
        SCOPED_TRACE(c.name);
        const bool is_wav = c.option == SIM_WAV;
        const fs::path folder = dir_ / c.name;
        const std::string target = make_target(folder, c.target, is_wav ? "wav" : "txt");
        if (target.empty()) {
            std::printf("(%s: cannot be made here, left out)\n", c.name);
            continue;
        }
        const std::set<std::string> before = listing(folder);
        std::vector<std::string> args = {KLANGOR_SIM_PROGRAM, c.option, target, "8000", sample};
        // A signal comes mid-run: the run keeps to the real pace then.
        if (c.signal == 0)
            args.insert(args.begin() + 1, "--fast");
        const Run r = run(args, c, (dir_ / "stdout.txt").string(), c.target == Target::fifo ? target : "",
                          runs_as_nobody(c.target));
        check_case(c, folder, target, r, before, is_wav ? wav : trace,
                   is_wav ? streamed_header + wav_data(wav) : trace);
    }
}

const std::vector<OutputCase> PREP_OUTPUTS = {
    {"fresh", "", Target::fresh, 0, false, 0, ""},
    {"linked_600", "", Target::linked, 0, false, 0, ""},
    {"symlink", "", Target::symlink, 0, false, 0, ""},
    {"dangling_symlink", "", Target::dangling, 0, false, 0, ""},
    {"device", "", Target::device, 0, false, 0, ""},
    {"fifo", "", Target::fifo, 0, false, 0, ""},
    {"fifo_unread", "", Target::fifo_unread, 0, false, 73, "klangor-prep: cannot write "},
    {"locked_folder", "", Target::locked, 0, false, 0, ""},
    {"locked_folder_fresh", "", Target::locked_fresh, 0, false, 73, "klangor-prep: cannot write "},
    {"read_only", "", Target::read_only, 0, false, 73, "klangor-prep: cannot write "},
    {"long_name", "", Target::long_fresh, 0, false, 0, ""},
    {"long_name_existing", "", Target::long_existing, 0, false, 0, ""},
    {"fresh_sigint", "", Target::fresh, SIGINT, false, 0, ""},
    {"linked_sigterm", "", Target::linked, SIGTERM, false, 0, ""},
    {"symlink_sigpipe", "", Target::symlink, SIGPIPE, false, 0, ""},
    {"long_name_existing_sighup", "", Target::long_existing, SIGHUP, false, 0, ""},
    {"fresh_sigkill", "", Target::fresh, SIGKILL, false, 0, ""},
    {"long_name_existing_sigkill", "", Target::long_existing, SIGKILL, false, 0, ""},
    {"linked_short_of_space", "", Target::linked, 0, true, 73, "klangor-prep: error writing "},
    {"fresh_short_of_space", "", Target::fresh, 0, true, 73, "klangor-prep: error writing "},
};

TEST_F(SafeOutputTest, KlangorPrep)
{
    // The input: a second of a tone, as WAV; from a FIFO that a child feeds
    // half of it and no more for the cases that are interrupted.
    const std::string input = write_tone("in.wav", SF_FORMAT_WAV);
    const std::string input_bytes = read_all(input);
    const std::string slow = (dir_ / "slow.wav").string();
    ASSERT_EQ(mkfifo(slow.c_str(), 0644), 0);

    const OutputCase plain{"reference", "", Target::fresh, 0, false, 0, ""};
    const Run reference =
        run({KLANGOR_PREP_PROGRAM, "8000", input, (dir_ / "ref.raw").string()}, plain, (dir_ / "stdout.txt").string(), "", false);
    ASSERT_EQ(reference.code, 0) << reference.err;
    const std::string prepared = read_all(dir_ / "ref.raw");
    ASSERT_EQ(prepared.size(), 8000u);

    for (const OutputCase& c : PREP_OUTPUTS) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir_ / c.name;
        const std::string target = make_target(folder, c.target, "raw");
        if (target.empty()) {
            std::printf("(%s: cannot be made here, left out)\n", c.name);
            continue;
        }
        const std::set<std::string> before = listing(folder);
        const Run r = run({KLANGOR_PREP_PROGRAM, "8000", c.signal != 0 ? slow : input, target}, c,
                          (dir_ / "stdout.txt").string(), c.target == Target::fifo ? target : "",
                          runs_as_nobody(c.target), c.signal != 0 ? slow : "", input_bytes, true);
        check_case(c, folder, target, r, before, prepared, prepared);
    }
}

// klangor's one output is standard output, which the shell opens: the cases
// are the interruptions, and a FIFO and a full device as standard output.
TEST_F(SafeOutputTest, Klangor)
{
    struct KlangorCase {
        const char* name;
        Target stdout_to;  // fresh: a file of the test's
        int signal;
        int code;
        const char* first_words;
    };
    const KlangorCase cases[] = {
        {"fifo", Target::fifo, 0, 0, ""},
        {"full_device", Target::device, 0, 74, "klangor: error writing standard output: No space left on device"},
        {"sigint", Target::fresh, SIGINT, 0, ""},
        {"sigterm", Target::fresh, SIGTERM, 0, ""},
        {"sigpipe", Target::fresh, SIGPIPE, 0, ""},
    };
    for (const KlangorCase& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path folder = dir_ / k.name;
        fs::create_directories(folder);
        std::string stdout_path = (dir_ / "stdout.txt").string();
        if (k.stdout_to == Target::fifo) {
            stdout_path = (folder / "out.txt").string();
            ASSERT_EQ(mkfifo(stdout_path.c_str(), 0600), 0);
        } else if (k.stdout_to == Target::device) {
            stdout_path = "/dev/full";
        }
        const std::set<std::string> before = listing(folder);
        const OutputCase c{k.name, "", k.stdout_to, k.signal, false, k.code, k.first_words};
        // A signal comes mid-run; without one, a tenth of a second will do.
        if (k.signal == 0)
            std::ofstream(folder.parent_path() / "short.raw", std::ios::binary) << std::string(800, '\x80');
        const Run r = run({KLANGOR_PROGRAM, "8000", (dir_ / (k.signal != 0 ? "s.raw" : "short.raw")).string()}, c,
                          stdout_path,
                          k.stdout_to == Target::fifo ? stdout_path : "", false);
        if (k.signal != 0) {
            // Ended by the signal, as a shell expects, at once (the sound
            // card's library must not swallow it).
            EXPECT_EQ(r.signal, k.signal) << "exit code " << r.code;
        } else {
            EXPECT_EQ(r.code, k.code) << r.err;
        }
        EXPECT_EQ(r.err, *k.first_words == '\0' ? "" : std::string(k.first_words) + "\n");
        if (k.stdout_to == Target::fifo) {
            EXPECT_EQ(r.from_fifo, "offset: -26\n");
        }
        EXPECT_EQ(listing(folder), before);
    }
}

// klangor-prep's messages: what went wrong, said so that it helps; and a
// FLAC file from a FIFO, which is read twice from a copy.
TEST_F(SafeOutputTest, KlangorPrepMessages)
{
    write_tone("in.wav", SF_FORMAT_WAV);
    const std::string flac = read_all(write_tone("in.flac", SF_FORMAT_FLAC));
    ASSERT_EQ(mkfifo((dir_ / "flac-fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder");
    std::ofstream(dir_ / "one.raw", std::ios::binary) << 'A';

    struct MessageCase {
        const char* name;
        std::vector<std::string> args;  // "@x" is x in the test's folder, in the texts too
        bool feed_flac;                 // the FLAC file into flac-fifo
        int code;
        const char* out;  // "..." at the end: the line starts so
        const char* err;
    };
    const MessageCase cases[] = {
        {"directory_input", {"8000", "@folder", "@out.raw"}, false, 66, "",
         "klangor-prep: cannot open @folder: Is a directory\n"},
        {"check_directory", {"--check", "8000", "@folder"}, false, 66, "",
         "klangor-prep: cannot open @folder: Is a directory\n"},
        {"check_a_wav_file", {"--check", "22050", "@in.wav"}, false, 65, "",
         "klangor-prep: @in.wav: a WAV (Microsoft) sound file, not headerless samples; make one with klangor-prep "
         "RATE INPUT OUTPUT\n"},
        {"check_one_sample", {"--check", "8000", "@one.raw"}, false, 0,
         "@one.raw: 0 of 1 sample (0.0 %) saturate at 8000 Hz; window without saturation: 27 to 173\n", ""},
        {"double_dash", {"--", "8000", "@in.wav", "@out.raw"}, false, 0,
         "@out.raw: 8000 samples (1.00 s at 8000 Hz), window 27 to 173 ...", ""},
        {"flac_from_a_fifo", {"8000", "@flac-fifo", "@flac.raw"}, true, 0,
         "@flac.raw: 8000 samples (1.00 s at 8000 Hz), window 27 to 173 ...", ""},
    };
    const auto expand = [this](std::string text) {
        for (size_t at; (at = text.find('@')) != std::string::npos;)
            text.replace(at, 1, dir_.string() + "/");
        return text;
    };
    for (const MessageCase& m : cases) {
        SCOPED_TRACE(m.name);
        std::vector<std::string> args = {KLANGOR_PREP_PROGRAM};
        for (const std::string& a : m.args)
            args.push_back(expand(a));
        const OutputCase c{m.name, "", Target::fresh, 0, false, m.code, ""};
        const Run r = run(args, c, (dir_ / "stdout.txt").string(), "", false,
                          m.feed_flac ? (dir_ / "flac-fifo").string() : "", flac);
        EXPECT_EQ(r.code, m.code);
        const std::string out = read_all(dir_ / "stdout.txt");
        const std::string want = expand(m.out);
        if (want.ends_with("...")) {
            EXPECT_TRUE(out.starts_with(want.substr(0, want.size() - 3))) << out;
        } else {
            EXPECT_EQ(out, want);
        }
        EXPECT_EQ(r.err, expand(m.err));
    }
    // The same sound from a FLAC file through a FIFO as from the WAV file.
    EXPECT_TRUE(read_all(dir_ / "flac.raw") == read_all(dir_ / "out.raw"));
}

// An output named by the pipe that standard output goes to would have the
// program's own text mixed into it: refused, as a file would be.
TEST_F(SafeOutputTest, OutputIntoStandardOutputsPipe)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::string stdout_path = "/proc/self/fd/" + std::to_string(ends[1]);
    const OutputCase c{"pipe", "", Target::fresh, 0, false, 64, ""};
    const Run r = run({KLANGOR_SIM_PROGRAM, "--fast", "--wav", "/dev/stdout", "8000", (dir_ / "s.raw").string()}, c,
                      stdout_path, "", false);
    close(ends[1]);
    char byte;
    EXPECT_EQ(read(ends[0], &byte, 1), 0);
    close(ends[0]);
    EXPECT_EQ(r.code, 64);
    EXPECT_EQ(r.err, "klangor-sim: refusing to write standard output: it is also --wav /dev/stdout\n");
}

// The writer's temporary file has no name while it is written where the
// file system has O_TMPFILE; where it has not (forced here), it is named
// beside the output. Either way the output is whole and in its place once
// committed, an existing file's mode kept, and nothing else is left.
TEST(OutputFileTest, TemporaryFileNamedOnlyWhereItMustBe)
{
    const fs::path dir = test_temp_dir("OutputFileTemp");
    const fs::path out = dir / "out.raw";
    const auto names = [&dir] {
        std::set<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir))
            found.insert(e.path().filename().string());
        return found;
    };
    const std::string named_temp = ".out.raw.klangor-" + std::to_string(getpid()) + "-0";
    const int probe = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe < 0)
        std::printf("(%s has no O_TMPFILE: the unnamed cases left out)\n", dir.c_str());
    close(probe);
    for (bool unnamed : {true, false}) {
        if (unnamed && probe < 0)
            continue;
        output_file_try_unnamed(unnamed);
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + (existing ? ", existing" : ", new"));
            fs::remove_all(dir);
            fs::create_directories(dir);
            if (existing) {
                std::ofstream(out) << "old";
                fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            }
            OutputFile file;
            ASSERT_TRUE(file.open(out.string())) << file.error();
            ASSERT_TRUE(write_all(file.fd(), "new", 3));
            std::set<std::string> while_written = existing ? std::set<std::string>{"out.raw"} : std::set<std::string>{};
            if (!unnamed)
                while_written.insert(named_temp);
            EXPECT_EQ(names(), while_written);
            ASSERT_TRUE(file.commit()) << file.error();
            EXPECT_EQ(names(), std::set<std::string>{"out.raw"});
            EXPECT_EQ(read_all(out), "new");
            if (existing) {
                EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask,
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
            }
        }
    }
    output_file_try_unnamed(true);
}

}  // namespace
