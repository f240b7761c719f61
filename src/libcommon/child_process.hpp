#pragma once
// A started child process, owned: move-only; the destructor kills what is left of it (the
// process and its descendants) and reaps it. Each child leads a session of its own, so that its
// descendants can still be found by their session once it has died; a pidfd names it for
// signals and for waits in a poll set.
// Owns: the child's pid, its pidfd and its exit status. Threads: any thread may query or signal
// it; one mutex (state_->mu) serialises reaping, held only for a waitpid or a signal, never
// nested; the owned-children table of child_reaper.hpp is held across the start.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/file_lock.hpp"

namespace korvel {

class ChildProcess {
  public:
    /// Starts `argv` directly (no shell) with exactly `env` as its environment, the caller's
    /// working folder and standard streams, every other descriptor closed, default signal
    /// handling and a session of its own. A program name without "/" is looked up in the PATH of
    /// `env`. Throws OSError when the program cannot be started.
    static ChildProcess spawn(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env);

    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Kills the process and its descendants when it still runs, and reaps it.
    ~ChildProcess();

    explicit operator bool() const { return state_ != nullptr; }
    pid_t pid() const;
    /// Whether it has not exited yet; reaps it when it has.
    bool running() const;
    /// Whether it has been seen to exit (and was reaped) by an earlier query; makes no system call.
    bool exited() const;
    /// A descriptor that becomes readable when the process ends (for a poll set), or -1 where
    /// pidfds are not available. Valid as long as this object.
    int pidfd() const;
    /// A duplicate of that descriptor, owned by the caller (invalid where there is none).
    UniqueFd dup_pidfd() const;
    /// The raw wait status once it has exited and been reaped here.
    std::optional<int> wait_status() const;
    /// Waits up to `seconds` for it to exit; true when it has.
    bool wait(double seconds) const;
    /// SIGTERM / SIGKILL to the process itself; nothing when it has already exited. Throws
    /// OSError when the signal cannot be sent.
    void terminate() const;
    void kill() const;

  private:
    struct State {
        pid_t pid = -1;
        UniqueFd pidfd;
        mutable std::mutex mu;
        std::atomic<bool> exited{false};
        int status = 0;
    };
    bool poll_locked() const;
    void signal_locked(int sig) const;
    void destroy() noexcept;
    std::unique_ptr<State> state_;
};

/// Whether the process `pid` exists and is not a zombie.
bool process_alive(pid_t pid);

/// Sends `sig` to `pid`; a process that is already gone is not an error. Throws OSError.
void send_signal(pid_t pid, int sig);

/// Waits up to `seconds` until `alive` is false for every pid; returns those still alive.
/// Polls in short steps; returns at once for an empty list.
std::vector<pid_t> wait_until_gone(const std::vector<pid_t>& pids, double seconds,
                                   const std::function<bool(pid_t)>& alive);

class ProcessHandle;
/// The same for handles; returns the indexes of those still alive.
std::vector<std::size_t> wait_until_gone_handles(const std::vector<ProcessHandle>& procs, double seconds);

}  // namespace korvel
