#include "libcommon/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds_to_duration(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s > 0 ? s : 0));
}

int open_flags(LockedFile::Mode mode) {
    switch (mode) {
        case LockedFile::Mode::read:
            return O_RDONLY;
        case LockedFile::Mode::read_write:
            return O_RDWR;
        case LockedFile::Mode::create:
            return O_RDWR | O_CREAT;
    }
    return O_RDONLY;
}

}  // namespace

std::optional<FileLock> FileLock::acquire(int fd, double timeout) {
    const auto deadline = Clock::now() + seconds_to_duration(timeout);
    const auto longest = seconds_to_duration(kLockPollInterval);
    // Waiting a whole step for a lock held a millisecond would let every other node take it
    // first: short steps at first, doubling up to the longest.
    Clock::duration step = std::chrono::microseconds(250);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) throw_os_error("flock on descriptor " + std::to_string(fd), err);
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min(step, deadline - now));
        step = std::min(step * 2, longest);
    }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
    if (this != &o) {
        unlock();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void FileLock::unlock() noexcept {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
}

LockedFile LockedFile::open(const std::string& path, Mode mode, double timeout) {
    const auto start = Clock::now();
    const auto deadline = start + seconds_to_duration(timeout);
    for (;;) {
        // Non-blocking and a regular file: a FIFO at the path would hold the open (or the
        // reads) for ever.
        UniqueFd fd(::open(path.c_str(), open_flags(mode) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
        if (!fd) throw_os_error(path, errno);
        require_regular(fd.get(), path);
        auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
        std::optional<FileLock> lock = FileLock::acquire(fd.get(), left);
        if (!lock) {
            throw LockError("Timeout (" + float_repr(timeout) + " s) waiting for the lock of '" + path + "'");
        }
        struct stat locked {};
        if (::fstat(fd.get(), &locked) != 0) throw_os_error(path, errno);
        struct stat named {};
        if (::stat(path.c_str(), &named) == 0) {
            if (named.st_dev == locked.st_dev && named.st_ino == locked.st_ino)
                return LockedFile(path, std::move(fd), std::move(*lock));
        } else if (errno != ENOENT || mode != Mode::create) {
            throw_os_error(path, errno);
        }
        // The file was replaced (or, for create, removed) while we waited: lock what the path
        // names now.
        lock.reset();
        fd.reset();
        if (Clock::now() >= deadline) {
            throw LockError("Timeout (" + float_repr(timeout) + " s) waiting for the lock of '" + path + "'");
        }
    }
}

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
    if (this != &o) {
        release();
        path_ = std::move(o.path_);
        fd_ = std::move(o.fd_);
        lock_ = std::move(o.lock_);
    }
    return *this;
}

void LockedFile::release() noexcept {
    lock_.reset();
    fd_.reset();
}

std::string LockedFile::read_all() const {
    std::string out;
    read_all(out);
    return out;
}

void LockedFile::read_all(std::string& out) const { korvel::read_all(fd_.get(), out, path_); }

void LockedFile::replace(std::string_view text, mode_t keep_mask, struct stat* written) {
    struct stat locked {};
    if (::fstat(fd_.get(), &locked) != 0) throw_os_error(path_, errno);
    replace_file(path_, text, Durability::durable,
                 {.create = 0600,
                  .keep_existing = true,
                  .keep_mask = keep_mask,
                  .existing = &locked,
                  .written = written});
}

}  // namespace korvel
