#include "libcommon/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/paths.hpp"

namespace korvel {

namespace {

std::string folder_of(const std::string& path) {
    std::string folder = dirname_of(path);
    return folder.empty() ? std::string(".") : folder;
}

/// A name in `folder` for a temporary file of `file_name` that nothing else has, and the new
/// file created there exclusively with `bits` (less the umask).
UniqueFd create_temporary(const std::string& folder, const std::string& file_name, mode_t bits,
                          std::string& name) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    // A leading dot and a suffix keep the temporary file out of every name pattern of the folder.
    const std::string prefix = path_join(folder, temporary_prefix(file_name));
    for (int attempt = 0;; ++attempt) {
        name = prefix;
        for (int i = 0; i < 8; ++i) name += kChars[random() % (sizeof kChars - 1)];
        // open(2) rather than mkstemp: a file made with the caller's bits gets the umask and
        // the folder's default ACL exactly as any file the program writes.
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits));
        if (fd) return fd;
        if (errno != EEXIST || attempt >= 100) throw_os_error(name, errno);
    }
}

}  // namespace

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

std::string os_error_text(int err, std::string_view path) {
    std::string out = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '";
    out.append(path);
    out += '\'';
    return out;
}

void throw_os_error(std::string_view path, int err) {
    if (err == EMFILE || err == ENFILE) throw OutOfDescriptors(os_error_text(err, path));
    throw OSError(os_error_text(err, path));
}

void write_all(int fd, std::string_view data, std::string_view path) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error(path, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void read_all(int fd, std::string& out, std::string_view path, std::size_t max_size) {
    if (max_size == 0) {
        out.clear();
        return;
    }
    struct stat st {};
    std::size_t hint = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
    // One byte more than the size: the read that finds the end then needs no larger buffer.
    out.resize(std::min(hint, max_size - 1) + 1);
    std::size_t total = 0;
    while (total < max_size) {
        if (total == out.size()) out.resize(std::min(out.size() * 2, max_size));
        ssize_t n = ::pread(fd, out.data() + total, out.size() - total, static_cast<off_t>(total));
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            out.clear();
            throw_os_error(path, err);
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    out.resize(total);
}

void require_regular(int fd, std::string_view path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(path, errno);
    if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: '" + std::string(path) + "'");
}

void read_bounded(int fd, std::string& out, std::string_view path, std::size_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_os_error(path, errno);
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        out.clear();
        throw_os_error(path, EFBIG);
    }
    // One byte beyond the bound tells a file that grew past it while being read.
    read_all(fd, out, path, max_bytes + 1);
    if (out.size() > max_bytes) {
        out.clear();
        throw_os_error(path, EFBIG);
    }
}

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) throw_os_error(path, errno);
    require_regular(fd.get(), path);
    std::string out;
    read_bounded(fd.get(), out, path, max_bytes);
    return out;
}

std::string read_file(const std::string& path) { return read_regular_file(path); }

void replace_file(const std::string& path, std::string_view text, Durability durability, FileMode mode) {
    const std::string folder = folder_of(path);
    struct stat looked_up {};
    const struct stat* existing = mode.existing;
    if (mode.keep_existing && !existing && ::stat(path.c_str(), &looked_up) == 0) existing = &looked_up;
    const bool keep = mode.keep_existing && existing;
    std::string tmp;
    // A file whose bits come from the old one starts private and is opened up only once they are set.
    UniqueFd fd = create_temporary(folder, basename_of(path), keep ? 0600 : mode.create, tmp);
    bool renamed = false;
    try {
        if (keep) {
            // The group first: changing it may clear set-id bits, which the chmod then restores.
            // Only a group that this process belongs to can be given; otherwise its own stays.
            if (existing->st_gid != ::getegid())
                (void)::fchown(fd.get(), static_cast<uid_t>(-1), existing->st_gid);
            if (::fchmod(fd.get(), existing->st_mode & mode.keep_mask & 07777) != 0)
                throw_os_error(tmp, errno);
        }
        write_all(fd.get(), text, tmp);
        if (durability == Durability::durable && ::fsync(fd.get()) != 0) throw_os_error(tmp, errno);
        if (mode.written && ::fstat(fd.get(), mode.written) != 0) throw_os_error(tmp, errno);
        if (::close(fd.release()) != 0) throw_os_error(tmp, errno);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error(path, errno);
        renamed = true;
        if (durability == Durability::durable) {
            try {
                sync_folder(folder);
            } catch (const OSError&) {
                // The new file is in place and every reader sees it: reporting a failure now
                // would make callers act on a change that did happen. Only its survival of a
                // crash is in doubt.
            }
        }
    } catch (...) {
        if (!renamed) ::unlink(tmp.c_str());
        throw;
    }
}

std::string temporary_prefix(std::string_view file_name) { return "." + std::string(file_name) + ".tmp-"; }

void remove_leftover_temporaries(const std::string& path) {
    const std::string folder = folder_of(path);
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
