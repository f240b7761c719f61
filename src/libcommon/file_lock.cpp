#include "libcommon/file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"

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

void write_all(int fd, std::string_view text, const std::string& path) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(path, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void throw_os_error(const std::string& path, int err) {
    throw OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

int UniqueFd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<FileLock> FileLock::acquire(int fd, double timeout) {
    const auto deadline = Clock::now() + seconds_to_duration(timeout);
    const auto step = seconds_to_duration(kLockPollInterval);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
        int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) throw_os_error("flock on descriptor " + std::to_string(fd), err);
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min(step, deadline - now));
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
        UniqueFd fd(::open(path.c_str(), open_flags(mode) | O_CLOEXEC, 0666));
        if (!fd) throw_os_error(path, errno);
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

void LockedFile::read_all(std::string& out) const {
    struct stat st {};
    size_t hint = 0;
    if (::fstat(fd_.get(), &st) == 0 && st.st_size > 0) hint = static_cast<size_t>(st.st_size);
    // One byte more than the size: the read that finds the end then needs no larger buffer.
    out.resize(hint + 1);
    size_t total = 0;
    for (;;) {
        if (total == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::pread(fd_.get(), out.data() + total, out.size() - total, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            out.clear();
            throw_os_error(path_, errno);
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    out.resize(total);
}

void LockedFile::replace(std::string_view text) {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw_os_error(path_, errno);
    replace_file(path_, text, st.st_mode & 07777);
}

void replace_file(const std::string& path, std::string_view text, mode_t mode) {
    const std::string folder = dirname_of(path).empty() ? std::string(".") : dirname_of(path);
    // A leading dot and a suffix keep the temporary file out of every name pattern of the folder.
    std::string tmp = path_join(folder, temporary_prefix(basename_of(path)) + "XXXXXX");
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) throw_os_error(tmp, errno);
    bool renamed = false;
    try {
        if (::fchmod(fd.get(), mode) != 0) throw_os_error(tmp, errno);
        write_all(fd.get(), text, tmp);
        if (::fsync(fd.get()) != 0) throw_os_error(tmp, errno);
        if (::close(fd.release()) != 0) throw_os_error(tmp, errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(path, errno);
        renamed = true;
        try {
            sync_folder(folder);
        } catch (...) {
            // The new file is in place and every reader sees it: reporting a failure now would
            // make callers act on a change that did happen. Only its survival of a crash is in doubt.
        }
    } catch (...) {
        if (!renamed) ::unlink(tmp.c_str());
        throw;
    }
}

std::string temporary_prefix(std::string_view file_name) { return "." + std::string(file_name) + ".tmp-"; }

void remove_leftover_temporaries(const std::string& path) {
    const std::string folder = dirname_of(path).empty() ? std::string(".") : dirname_of(path);
    const std::string prefix = temporary_prefix(basename_of(path));
    DIR* d = ::opendir(folder.c_str());
    if (!d) throw_os_error(folder, errno);
    std::vector<std::string> found;
    while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with(prefix)) found.push_back(path_join(folder, e->d_name));
    }
    ::closedir(d);
    for (const auto& f : found) ::unlink(f.c_str());
}

void sync_folder(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_os_error(path, errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) throw_os_error(path, errno);
}

}  // namespace korvel
