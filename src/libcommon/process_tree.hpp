#pragma once
// Process listing by /proc, and processes named by pidfds: a pid read from /proc may name an
// unrelated process once the one it named has been reaped, a pidfd keeps naming the process it
// was opened on. A tree is read through the children lists of its own processes where the
// kernel keeps them, so that its cost does not grow with the machine's other processes.

#include <sys/types.h>

#include <optional>
#include <vector>

#include "libcommon/file_lock.hpp"

namespace korvel {

/// What /proc/<pid>/stat says of a process.
struct ProcStat {
    pid_t pid = -1;
    pid_t ppid = -1;
    pid_t sid = -1;
    char state = '?';  // 'Z' for a zombie
};

/// The stat line of `pid`, or none when it is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid);

/// Every descendant of `root` (children, their children, to any depth), parents before children.
/// Throws OSError when /proc cannot be read.
std::vector<pid_t> descendant_pids(pid_t root);

/// The parent of `pid` from /proc/<pid>/stat, or -1 when it is gone.
pid_t parent_pid_of(pid_t pid);

/// The tree of a child that leads a session of its own: every descendant of `leader`, and every
/// descendant of this process in the session `leader` leads (the descendants of a dead process
/// are re-parented to the nearest subreaper, here this process: they are found by their
/// session). `leader` itself is not listed and may have ended. Throws OSError when /proc cannot
/// be read.
std::vector<ProcStat> session_tree(pid_t leader);

/// pidfd_open(2): a descriptor (close-on-exec) or -1 with errno set.
int open_pidfd(pid_t pid);

/// A process named by a pidfd; move-only. Where pidfds are not available (an old kernel) it falls
/// back to the pid.
class ProcessHandle {
  public:
    /// A handle on `pid`, or none when the process is gone. With `expected_sid`, also none when
    /// the process found under `pid` after the handle was opened is not in that session: the pid
    /// was reused between the listing that gave it and now.
    static std::optional<ProcessHandle> open(pid_t pid, std::optional<pid_t> expected_sid = std::nullopt);

    pid_t pid() const { return pid_; }
    /// Whether it has not ended yet (a zombie has ended).
    bool alive() const;
    /// Sends `sig`; nothing when it has ended. Throws OSError when the signal cannot be sent.
    void signal(int sig) const;

  private:
    ProcessHandle(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}
    pid_t pid_;
    UniqueFd fd_;
};

/// Handles on each listed process that still exists in the session it was listed in.
std::vector<ProcessHandle> open_handles(const std::vector<ProcStat>& procs);

}  // namespace korvel
