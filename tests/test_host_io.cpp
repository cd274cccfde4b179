// The host programs as Unix tools, run as the user runs them: the sample
// file from a pipe or a FIFO with a slow writer, every output failing
// (/dev/full), every way an output could write over the sample file or
// another output, and klangor-sim's option values. Each case checks the exit
// code and the first words of the one line on standard error, and that the
// sample file is left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

class HostIoTest : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/klangor-host-io-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (size_t i = 0; i < SAMPLE_BYTES; ++i)
            sample_ += static_cast<char>(128 + (i % 40 < 20 ? 60 : -60) + i % 7);
        std::ofstream(dir_ / "s.raw", std::ios::binary) << sample_;
        fs::create_symlink("s.raw", dir_ / "link.raw");
        fs::create_hard_link(dir_ / "s.raw", dir_ / "hard.raw");
        fs::create_symlink("new.txt", dir_ / "dangling");
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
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
        if (pid == 0) {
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

    // The folder's files, but for those the harness itself makes.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_))
            names.insert(e.path().filename().string());
        for (const char* own : {"stdout.txt", "stderr.txt", "out.txt"})
            names.erase(own);
        return names;
    }

    fs::path dir_;
    std::string sample_;
};

const char* const SIM = "klangor-sim";

const std::vector<Case> kCases = {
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
    // place ends it (one line, code 70); one during playback changes nothing.
    {"ctrl_c_before_handler", {SIM, "--fast", "--break-at", "0", "8000", "@s.raw"}, Feed::none, nullptr, 70,
     "klangor-sim: end-of-run check: ended by DOS at a Ctrl-C (INT 23h) at clock 4", false},
    {"ctrl_c_while_playing", {SIM, "--fast", "--break-at", "100000", "8000", "@s.raw"}, Feed::none, nullptr, 0, "",
     false},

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
};

TEST_F(HostIoTest, UnixToolCases)
{
    // The trace of the sample read from a plain file, for the pipe cases.
    const Result reference = run(Case{"file", {SIM, "--fast", "--trace", "@ref.txt", "8000", "@s.raw"}, Feed::none,
                                      nullptr, 0, "", false});
    ASSERT_EQ(reference.code, 0) << reference.err;
    const std::string reference_trace = read_all(dir_ / "ref.txt");
    ASSERT_NE(reference_trace.find(" irq 0"), std::string::npos);

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const char* old : {"t.txt", "out.txt", "stdout.txt"})
            fs::remove(dir_ / old);
        const std::set<std::string> before = files();
        const Result r = run(c);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (*c.first_words == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with(c.first_words)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_EQ(read_all(dir_ / "s.raw"), sample_);
        if (c.code == 64) {
            // Refused before anything was opened for writing, or played.
            EXPECT_EQ(files(), before);
            EXPECT_EQ(r.out, "");
        }
        if (c.trace_as_from_file) {
            EXPECT_EQ(read_all(dir_ / "t.txt"), reference_trace);
        }
    }
}

}  // namespace
