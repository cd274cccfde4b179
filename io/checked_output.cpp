#include "io/checked_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "io/exit_codes.h"
#include "io/file_io.h"

CheckedOutput::~CheckedOutput()
{
    // A created file not closed (the run stopped before its end) is left
    // as it was; standard output gets what was written to it.
    if (!adopted_ && file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
        output_.discard();
    }
    close();
}

bool CheckedOutput::create(const std::string& path)
{
    if (!output_.open(path)) {
        error_ = output_.error();
        return false;
    }
    fd_ = output_.fd();
    name_ = escaped(path);
    open_stream();
    return true;
}

void CheckedOutput::adopt(int fd, const std::string& name)
{
    fd_ = fd;
    adopted_ = true;
    name_ = escaped(name);
    open_stream();
}

void CheckedOutput::open_stream()
{
    // A stream of our own over the descriptor: its writes come here, where
    // the first failure's reason is kept (a FILE only keeps a flag).
    file_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, &write_cookie, nullptr, &close_cookie});
    if (file_ == nullptr)
        failed(errno);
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
    // Some file systems report a failed write only here. A created file is
    // closed when it is put in place.
    if (out->adopted_ && ::close(out->fd_) != 0 && errno != EINTR)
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
    if (!adopted_ && output_.fd() >= 0) {
        if (first_errno_ != 0)
            output_.discard();
        else if (!output_.commit())
            error_ = output_.error();
    }
    if (first_errno_ != 0 && error_.empty())
        error_ = "error writing " + name_ + ": " + error_text(first_errno_);
    return error_.empty();
}

int finish_standard_output(const char* program)
{
    const std::string error = flush_error(stdout, "standard output");
    return error.empty() ? 0 : report_failure(program, EXIT_OUTPUT_FAILED, error);
}

std::string flush_error(std::FILE* out, const std::string& name)
{
    errno = 0;
    if (std::fflush(out) == 0 && std::ferror(out) == 0)
        return {};
    return "error writing " + name + ": " + error_text(errno);
}
