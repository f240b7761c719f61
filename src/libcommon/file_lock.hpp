#pragma once
// Advisory exclusive file locks with a time-out, and the whole-file replacement done under them.
// Owns: one open file description per held lock. Threads: any; every acquisition opens its own
// description, so two threads of one process exclude each other as two processes do.
// Locks: one flock per object, taken by polling; nothing else is locked here.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// The wait of lock operations that are given no time-out of their own, in seconds.
inline constexpr double kDefaultLockTimeout = 30.0;
/// How often a busy lock is tried again, in seconds.
inline constexpr double kLockPollInterval = 0.010;

/// An owned file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

/// An exclusive flock held on a descriptor that someone else owns; move-only. The destructor
/// unlocks; the descriptor must outlive the lock.
class FileLock {
  public:
    /// Tries flock(LOCK_EX|LOCK_NB) every 10 ms until it succeeds or `timeout` seconds have
    /// passed (0: one try). None when the time ran out. Throws OSError when flock fails for any
    /// other reason than a lock held elsewhere.
    static std::optional<FileLock> acquire(int fd, double timeout);

    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { unlock(); }

    void unlock() noexcept;

  private:
    explicit FileLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

/// A file opened for one locked use: its own open file description with the exclusive lock
/// held. Move-only; destruction (or `release`) unlocks and closes.
///
/// After the lock is had, the path is looked up again: when it names another file than the
/// one locked (a writer replaced it meanwhile), the lock is dropped and the new file is opened
/// and locked, all within the one time-out. So the holder always holds the lock of the file
/// that the path names.
class LockedFile {
  public:
    enum class Mode {
        read,        ///< read only; the file must exist
        read_write,  ///< read and write; the file must exist
        create,      ///< read and write; created empty when missing
    };

    /// Opens and locks `path`. Throws LockError when the lock is not had within `timeout`
    /// seconds, OSError when the file cannot be opened (missing included) or examined.
    static LockedFile open(const std::string& path, Mode mode, double timeout = kDefaultLockTimeout);

    LockedFile(LockedFile&&) noexcept = default;
    LockedFile& operator=(LockedFile&& o) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { release(); }

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    bool held() const noexcept { return static_cast<bool>(fd_); }

    /// The whole content, read from the start. Throws OSError.
    std::string read_all() const;
    /// The same into `out`, whose storage is reused (so large files do not cost a new buffer on
    /// every read).
    void read_all(std::string& out) const;

    /// Replaces the file whole with `text`: a temporary file in the same folder is written,
    /// given the locked file's permission bits, forced to disk, renamed over the path, and the
    /// folder forced to disk. On any failure the temporary file is removed, the file keeps its
    /// previous content and OSError is thrown. The lock stays held (on the replaced file,
    /// which later lockers detect) until `release`.
    void replace(std::string_view text);

    /// Unlocks and closes now.
    void release() noexcept;

  private:
    LockedFile(std::string path, UniqueFd fd, FileLock lock)
        : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}

    std::string path_;
    UniqueFd fd_;
    std::optional<FileLock> lock_;
};

/// Writes `text` to `path` through a temporary file in the same folder, forced to disk and
/// renamed over it, then forces the folder. The new file gets `mode`. Throws OSError; the old
/// file is untouched on failure. Takes no lock: callers hold one or own the name alone.
void replace_file(const std::string& path, std::string_view text, mode_t mode);

/// The name prefix, inside the folder, of the temporary files that replace the file named
/// `file_name`. A writer that dies before its rename leaves such a file behind; whoever holds the
/// file's lock may remove them, since no live writer has one while the lock is held.
std::string temporary_prefix(std::string_view file_name);

/// Removes the leftover temporary files of `path` (see temporary_prefix). Call it only while
/// holding the lock of `path`. Throws OSError when the folder cannot be listed.
void remove_leftover_temporaries(const std::string& path);

/// Forces a folder's entries to disk. Throws OSError (file systems that cannot sync a folder
/// are accepted).
void sync_folder(const std::string& path);

/// Throws OSError "[Errno n] text: 'path'" for the current errno.
[[noreturn]] void throw_os_error(const std::string& path, int err);

}  // namespace korvel
