#pragma once
// Advisory exclusive file locks with a time-out, and the whole-file replacement done under them.
// Owns: one open file description per held lock. Threads: any; every acquisition opens its own
// description, so two threads of one process exclude each other as two processes do.
// Locks: one flock per object, taken by polling; nothing else is locked here.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "libcommon/file_io.hpp"

namespace korvel {

/// The wait of lock operations that are given no time-out of their own, in seconds.
inline constexpr double kDefaultLockTimeout = 30.0;
/// How often a busy lock is tried again at most, in seconds. Short: on a busy queue another
/// node's waiter that sleeps past the release leaves the lock to the holder's next operation
/// (two nodes ran 7-15% fewer batches per second with 10 ms).
inline constexpr double kLockPollInterval = 0.002;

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

    /// Replaces the file whole with `text` (replace_file, durable): the new file keeps the
    /// locked file's permission bits within `keep_mask`, and its group. On any failure the file
    /// keeps its previous content and OSError is thrown. The lock stays held (on the replaced
    /// file, which later lockers detect) until `release`.
    /// `written`, when given, gets the new file's status.
    void replace(std::string_view text, mode_t keep_mask = 07777, struct stat* written = nullptr);

    /// Unlocks and closes now.
    void release() noexcept;

  private:
    LockedFile(std::string path, UniqueFd fd, FileLock lock)
        : path_(std::move(path)), fd_(std::move(fd)), lock_(std::move(lock)) {}

    std::string path_;
    UniqueFd fd_;
    std::optional<FileLock> lock_;
};

}  // namespace korvel
