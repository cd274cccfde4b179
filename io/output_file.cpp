#include "io/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/exit_codes.h"
#include "io/file_io.h"

namespace {

// ---- Temporary files and the signals that end the program ------------------

// The signals that end a program run from a shell or a pipe: on each, the
// temporary files still open are removed before the program ends as the
// signal would have ended it.
const int CLEANUP_SIGNALS[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

// The named temporary files open at one time, for the signal handler: a
// fixed table, since the handler may only read memory and call unlink().
constexpr int MAX_TEMPS = 8;
char g_temp_paths[MAX_TEMPS][PATH_MAX];
volatile sig_atomic_t g_temp_live[MAX_TEMPS];
bool g_handlers_installed = false;

void remove_temps_and_end(int signal_number)
{
    for (int i = 0; i < MAX_TEMPS; ++i)
        if (g_temp_live[i] != 0)
            unlink(g_temp_paths[i]);
    // Ended by the signal itself, as the caller expects (a shell's 130 and
    // 143): the default action, delivered once this handler returns.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Holds the cleanup signals off while the table or a file changes.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : CLEANUP_SIGNALS)
            sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

void install_handlers()
{
    if (g_handlers_installed)
        return;
    g_handlers_installed = true;
    for (int s : CLEANUP_SIGNALS) {
        struct sigaction old{};
        sigaction(s, nullptr, &old);
        // A signal ignored by whoever started the program (a background
        // job's SIGINT, nohup's SIGHUP) stays ignored.
        if (old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action{};
        action.sa_handler = remove_temps_and_end;
        sigemptyset(&action.sa_mask);
        for (int other : CLEANUP_SIGNALS)
            sigaddset(&action.sa_mask, other);
        sigaction(s, &action, nullptr);
    }
}

// Makes the named temporary file `path` with `make` (which returns a
// descriptor, or 0, or -1 with errno set) and enters it in the table, with
// the signals held off between the two; -1 (errno set) when it cannot be
// made or the table is full.
template <typename Make>
int enter_temp(const std::string& path, int* slot, Make make)
{
    SignalsHeld held;
    install_handlers();
    if (path.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int free_slot = -1;
    for (int i = 0; i < MAX_TEMPS && free_slot < 0; ++i)
        if (g_temp_live[i] == 0)
            free_slot = i;
    if (free_slot < 0) {
        errno = EMFILE;
        return -1;
    }
    const int made = make(path);
    if (made >= 0) {
        std::memcpy(g_temp_paths[free_slot], path.c_str(), path.size() + 1);
        g_temp_live[free_slot] = 1;
        *slot = free_slot;
    }
    return made;
}

// Creates `path` exclusively: its descriptor.
int create_temp(const std::string& path, int* slot)
{
    return enter_temp(path, slot, [](const std::string& p) {
        return open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    });
}

// Gives the file at `from` (/proc/self/fd/N) the name `path` too: 0.
int link_temp(const std::string& from, const std::string& path, int* slot)
{
    return enter_temp(path, slot, [&from](const std::string& p) {
        return linkat(AT_FDCWD, from.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW);
    });
}

void forget_temp(int slot)
{
    if (slot >= 0)
        g_temp_live[slot] = 0;
}

bool g_try_unnamed = true;

// The unnamed file's name in /proc, through which linkat() gives it one
// (AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH).
std::string proc_fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed file in `dir` ("" for the current one), open for reading and
// writing, that linkat() can name later: -1 where the file system has no
// O_TMPFILE (EOPNOTSUPP, or EISDIR from a kernel without it) or /proc is
// not there to name it through.
int open_unnamed_beside(const std::string& dir)
{
    if (!g_try_unnamed)
        return -1;
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct stat through_proc, own;
    if (stat(proc_fd_path(fd).c_str(), &through_proc) != 0 || fstat(fd, &own) != 0 ||
        through_proc.st_ino != own.st_ino || through_proc.st_dev != own.st_dev) {
        ::close(fd);
        return -1;
    }
    return fd;
}
// Clears O_NONBLOCK, which the output was opened with so that the open
// itself could not wait.
void make_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Flushes the file to the disk; file systems that cannot are not a failure.
bool sync_file(int fd)
{
    return fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
}

}  // namespace

OutputFile::~OutputFile()
{
    discard();
}

void OutputFile::fail(const std::string& what, int error_number)
{
    if (error_.empty())
        error_ = what + " " + path_ + ": " + error_text(error_number);
}

bool OutputFile::open(const std::string& path)
{
    discard();
    error_.clear();
    path_ = escaped(path);

    struct stat st{};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) {
        fail("cannot write", errno);
        return false;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        fail("cannot write", EISDIR);
        return false;
    }
    // A file its owner made read-only is not written, as the shell's > would
    // not write it, though a rename could replace it.
    if (exists && S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        fail("cannot write", errno);
        return false;
    }

    if (!exists || S_ISREG(st.st_mode)) {
        const std::string name = link_target(path);
        if (!exists && name.empty()) {
            fail("cannot write", ENOENT);
            return false;
        }
        if (!name.empty() && (!exists || st.st_nlink == 1)) {
            if (open_replacing(name, exists, st))
                return true;
            // A new file must be made where it is named; an existing one
            // can still be written in place.
            if (!exists)
                return false;
            error_.clear();
        }
    }

    // Opened without waiting: a FIFO that no process reads fails at once
    // (ENXIO) instead of blocking until one does, and a serial line does
    // not wait for its carrier.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENXIO && exists && S_ISFIFO(st.st_mode))
            error_ = "cannot write " + path_ + ": no process is reading the FIFO";
        else
            fail("cannot write", errno);
        return false;
    }
    make_blocking(fd);
    if (exists && S_ISREG(st.st_mode))
        return open_in_place(fd);
    method_ = OutputMethod::stream;
    fd_ = fd;
    seekable_ = lseek(fd, 0, SEEK_CUR) >= 0;
    return true;
}

bool OutputFile::open_replacing(const std::string& name, bool exists, const struct stat& existing)
{
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!exists) {
        // The temporary file is renamed to this name: it must be one the
        // file system takes.
        const long name_max = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
        if (name_max > 0 && base.size() > static_cast<size_t>(name_max)) {
            fail("cannot write", ENAMETOOLONG);
            return false;
        }
    }

    unnamed_ = false;
    // Where the file system allows, the file has no name until it is
    // whole: nothing is left behind whatever ends the program, SIGKILL and
    // a crash too. Elsewhere a named temporary file beside it.
    int fd = open_unnamed_beside(dir);
    if (fd >= 0) {
        unnamed_ = true;
    } else {
        fd = make_named_temp(dir, base, create_temp);
        if (fd < 0) {
            fail("cannot write", errno);
            return false;
        }
    }

    // The new file takes the old one's mode and owner; one whose owner the
    // program cannot give it is written in place instead.
    bool kept = true;
    if (exists) {
        struct stat made;
        kept = fchmod(fd, existing.st_mode & 07777) == 0 && fstat(fd, &made) == 0 &&
               ((made.st_uid == existing.st_uid && made.st_gid == existing.st_gid) ||
                fchown(fd, existing.st_uid, existing.st_gid) == 0);
    }
    if (!kept) {
        ::close(fd);
        drop_temp(true);
        return false;
    }
    method_ = OutputMethod::replace;
    fd_ = fd;
    name_ = name;
    seekable_ = true;
    return true;
}

template <typename Make>
int OutputFile::make_named_temp(const std::string& dir, const std::string& base, Make make)
{
    // ".NAME.klangor-PID-N" beside it, so that one left by a crash tells
    // whose it was; ".klangor-PID-N" when the name is too long for that.
    const std::string pid = std::to_string(getpid());
    bool short_name = false;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const std::string suffix = "klangor-" + pid + "-" + std::to_string(attempt);
        temp_ = dir + (short_name ? "." + suffix : "." + base + "." + suffix);
        fd = make(temp_, &temp_slot_);
        if (fd < 0 && errno == ENAMETOOLONG && !short_name) {
            short_name = true;
            --attempt;
        } else if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        const int error = errno;
        temp_.clear();
        errno = error;
    }
    return fd;
}

bool OutputFile::open_in_place(int target_fd)
{
    std::string why;
    const int spool = unnamed_temp_file(&why);
    if (spool < 0) {
        ::close(target_fd);
        error_ = "cannot write " + path_ + ": no temporary file for it (" + why + ")";
        return false;
    }
    method_ = OutputMethod::in_place;
    target_fd_ = target_fd;
    fd_ = spool;
    seekable_ = true;
    return true;
}

bool OutputFile::commit()
{
    if (fd_ < 0)
        return error_.empty();
    int error = 0;
    const auto keep = [&error](bool done) {
        if (!done && error == 0)
            error = errno != 0 ? errno : EIO;
    };
    switch (method_) {
    case OutputMethod::replace: {
        keep(sync_file(fd_));
        if (unnamed_) {
            // Named while still open: once closed it would be gone.
            if (error == 0)
                keep(name_unnamed());
            keep(::close(fd_) == 0 || errno == EINTR);
        } else {
            keep(::close(fd_) == 0 || errno == EINTR);
            if (error == 0) {
                SignalsHeld held;
                keep(rename(temp_.c_str(), name_.c_str()) == 0);
            }
        }
        fd_ = -1;
        drop_temp(error != 0);
        break;
    }
    case OutputMethod::in_place: {
        // The copy runs to its end whatever signal comes meanwhile, so that
        // the file is not left cut short by one.
        SignalsHeld held;
        std::string buffer(1 << 16, '\0');
        keep(ftruncate(target_fd_, 0) == 0);
        for (off_t at = 0; error == 0;) {
            const ssize_t n = pread(fd_, buffer.data(), buffer.size(), at);
            if (n < 0 && errno == EINTR)
                continue;
            keep(n >= 0);
            if (n <= 0)
                break;
            keep(write_all(target_fd_, buffer.data(), static_cast<size_t>(n)));
            at += n;
        }
        if (error == 0)
            keep(sync_file(target_fd_));
        keep(::close(target_fd_) == 0 || errno == EINTR);
        ::close(fd_);
        target_fd_ = fd_ = -1;
        break;
    }
    case OutputMethod::stream:
        // Some file systems and devices report a failed write only here.
        keep(::close(fd_) == 0 || errno == EINTR);
        fd_ = -1;
        break;
    }
    if (error != 0)
        fail("error writing", error);
    return error == 0;
}

bool OutputFile::name_unnamed()
{
    // A new name is taken at once; an existing file is replaced as a
    // named temporary file replaces it, by a rename, from a second name
    // that lives only between these two calls.
    const std::string from = proc_fd_path(fd_);
    if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    const size_t slash = name_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : name_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? name_ : name_.substr(slash + 1);
    if (make_named_temp(dir, base, [&from](const std::string& path, int* slot) {
            return link_temp(from, path, slot);
        }) < 0)
        return false;
    SignalsHeld held;
    if (rename(temp_.c_str(), name_.c_str()) != 0)
        return false;
    drop_temp(false);
    return true;
}

void OutputFile::discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (target_fd_ >= 0)
        ::close(target_fd_);
    fd_ = target_fd_ = -1;
    if (!temp_.empty())
        drop_temp(true);
}

void OutputFile::drop_temp(bool remove)
{
    SignalsHeld held;
    if (remove && !temp_.empty())
        unlink(temp_.c_str());
    forget_temp(temp_slot_);
    temp_slot_ = -1;
    temp_.clear();
}

void output_file_try_unnamed(bool on)
{
    g_try_unnamed = on;
}

int unnamed_temp_file(std::string* why)
{
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/klangor-XXXXXX";
    // The name lives only between these two calls, with the signals held
    // off: nothing is left behind whatever ends the program.
    SignalsHeld held;
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = pattern.substr(0, pattern.size() - 6) + "...: " + error_text(errno);
        return -1;
    }
    unlink(pattern.c_str());
    return fd;
}
