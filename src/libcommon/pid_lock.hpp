#pragma once
// PidLock: an exclusive lock on a file, held for the life of the object, whose content names the
// process that holds it. Owns the open file. Threads: any; one object per lock. Locks: the
// file's flock only, never waited for.

#include <sys/types.h>

#include <optional>
#include <string>

#include "libcommon/file_io.hpp"

namespace korvel {

class PidLock {
  public:
    /// Locks `path` (created with mode 0644 when missing) without waiting, and writes this
    /// process's id into it. None when another open file holds the lock: `holder` is then the
    /// id that the file names, 0 when it names none (its holder has not written it yet).
    /// Throws OSError when the file cannot be opened or written, or is no regular file.
    static std::optional<PidLock> try_acquire(const std::string& path, pid_t& holder);

    PidLock(PidLock&&) noexcept = default;
    PidLock& operator=(PidLock&&) noexcept = default;
    PidLock(const PidLock&) = delete;
    PidLock& operator=(const PidLock&) = delete;
    /// Closes the file, which lets the lock go; the file stays, so that no later holder locks a
    /// file that a third process has just unlinked.
    ~PidLock() = default;

    const std::string& path() const { return path_; }

  private:
    PidLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;  // close-on-exec: a worker process never keeps the lock after the server
};

}  // namespace korvel
