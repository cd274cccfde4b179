#include "host/output_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

CheckedOutput::~CheckedOutput()
{
    close();
}

bool CheckedOutput::create(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_ = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    name_ = path;
    open_stream();
    return true;
}

void CheckedOutput::adopt(int fd, const std::string& name)
{
    fd_ = fd;
    name_ = name;
    open_stream();
}

void CheckedOutput::open_stream()
{
    // A stream of our own over the descriptor: its writes come here, where
    // the first failure's reason is kept (a FILE only keeps a flag).
    file_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, &write_cookie, nullptr, &close_cookie});
    if (file_ == nullptr) {
        failed(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

void CheckedOutput::failed(int error_number)
{
    if (first_errno_ == 0)
        first_errno_ = error_number != 0 ? error_number : EIO;
}

ssize_t CheckedOutput::write_cookie(void* self, const char* data, size_t bytes)
{
    auto* out = static_cast<CheckedOutput*>(self);
    // After a failure the rest is dropped: the first reason is the one told,
    // and the program runs to its end as it would have.
    size_t done = 0;
    while (out->first_errno_ == 0 && done < bytes) {
        const ssize_t n = ::write(out->fd_, data + done, bytes - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A descriptor left non-blocking by whoever opened it.
            pollfd p{out->fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (errno != EINTR) {
            out->failed(errno);
        }
    }
    return static_cast<ssize_t>(bytes);
}

int CheckedOutput::close_cookie(void* self)
{
    auto* out = static_cast<CheckedOutput*>(self);
    // Some file systems report a failed write only here.
    if (::close(out->fd_) != 0 && errno != EINTR)
        out->failed(errno);
    out->fd_ = -1;
    return 0;
}

bool CheckedOutput::close()
{
    if (file_ != nullptr) {
        if (std::fclose(file_) != 0)
            failed(errno);
        file_ = nullptr;
    }
    if (first_errno_ != 0 && error_.empty())
        error_ = "error writing " + name_ + ": " + std::strerror(first_errno_);
    return first_errno_ == 0;
}

namespace {

struct Identity {
    bool exists = false;
    bool character_device = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;  // where it does not exist: the absolute path writing would create
};

Identity identify(const std::string& path)
{
    Identity id;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.character_device = S_ISCHR(st.st_mode);
        id.device = st.st_dev;
        id.inode = st.st_ino;
        return id;
    }
    // Not there yet, or a link to nothing: writing creates the file the
    // links lead to.
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        const fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    const fs::path canonical = fs::weakly_canonical(p, ec);
    id.path = (ec ? p.lexically_normal() : canonical).string();
    return id;
}

bool same_file(const Identity& a, const Identity& b)
{
    if (a.exists != b.exists)
        return false;
    if (a.exists)
        return !a.character_device && a.device == b.device && a.inode == b.inode;
    return a.path == b.path;
}

}  // namespace

std::string output_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs,
                         bool check_stdout)
{
    struct Output {
        std::string name;
        Identity id;
    };
    std::vector<Output> named;
    for (const NamedFile& f : outputs)
        named.push_back(Output{f.what + " " + f.path, identify(f.path)});
    // Standard output matters when the shell sent it to a file; a pipe or a
    // terminal can be written beside the others.
    struct stat st;
    if (check_stdout && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        Identity id;
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        named.push_back(Output{"standard output", id});
    }

    for (const NamedFile& input : inputs) {
        const Identity in = identify(input.path);
        for (const Output& out : named)
            if (same_file(out.id, in))
                return "refusing to write " + out.name + ": it is " + input.what + " " + input.path;
    }
    for (size_t i = 0; i < named.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (same_file(named[i].id, named[j].id))
                return "refusing to write " + named[i].name + ": it is also " + named[j].name;
    return {};
}
