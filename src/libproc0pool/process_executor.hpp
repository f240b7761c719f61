#pragma once
// ProcessExecutor: one worker process of one language at a time, its channel, the calls handed
// to it and the results read back, and its termination with the worker's cleanup actions.
// Owns: the channel (with the process), the shutdown thread, the registered cleanup actions, the
// buffer the submit message is written into. Threads: the thread that hands over and consumes a
// call; a pool's restart or graceful thread; the pool's watcher (a process that ended while
// idle); a thread that kills a batch; the shutdown thread. Locks: proclock_ (terminate/restart),
// then state_mu_ (short, never across a wait); shutdown_mu_ alone; the pool condition's mutex
// alone and only to wake a waiter.

#include <atomic>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libcommon/file_lock.hpp"
#include "libcommon/log.hpp"
#include "libcommon/wake_fd.hpp"
#include "libconfig/korvel_config.hpp"
#include "libproc0parent/parent_context.hpp"
#include "libproc0pool/px_result.hpp"

namespace korvel {

/// The condition a pool's callers wait on for a free executor; shared with its executors.
struct PoolCondition {
    std::mutex mutex;
    std::condition_variable cv;
};

inline constexpr std::string_view WRKCLS_POOLED = "pooled";
inline constexpr std::string_view WRKCLS_BATCH = "batch";

class ProcessExecutor {
  public:
    /// Asked while a worker is awaited; once it answers false, the wait is given up.
    using KeepStarting = std::function<bool()>;

    /// Starts the worker of `lang` ("pooled_cmd" or "batch_cmd" of its `kws_workers` entry, as
    /// `wrkcls` says) and waits up to 5 s for it to come online. A worker that does not come
    /// online leaves the executor usable and marked for restart. Throws when the worker
    /// program cannot be started or no channel port can be bound (OSError), or when the
    /// language's entry is missing or malformed. Log lines go to `log`, or to the
    /// configuration's logger when `log` is empty. `config` must outlive it; `credentials` are
    /// what its worker channels accept.
    /// `keep_starting`, when given, is asked every 0.1 s while a worker is awaited (here and at
    /// every restart): once it answers false, that worker is killed and StartCancelled thrown.
    ProcessExecutor(std::shared_ptr<const ChannelCredentials> credentials, KorvelConfig& config,
                    std::string lang, std::shared_ptr<PoolCondition> condition, std::string_view wrkcls,
                    Logger log = {}, KeepStarting keep_starting = {});
    /// Waits for a shutdown thread; whatever is left of the worker is killed without the
    /// termination ladder or cleanup actions (call a shutdown first for those).
    ~ProcessExecutor();
    ProcessExecutor(const ProcessExecutor&) = delete;
    ProcessExecutor& operator=(const ProcessExecutor&) = delete;

    /// Hands a call to the worker (restarting it first when it has exited). Throws when that
    /// restart fails. `service` must be a descriptor record; its "worker-timeout" limits the call.
    void submit(const boost::json::object& service, const boost::json::object& session, std::string_view body,
                const boost::json::object& resenv);
    /// Delivers the call's results to `on_result`: any number of PXProgress, then one of
    /// PXResult, PXTimedout, PXError. The closing steps (restart when marked, or shutdown for a
    /// batch; release of the run lock; one waiter woken) run after the last result and also
    /// when `on_result` throws. Throws only what `on_result` throws, or a failed restart.
    void progressive(const PXCallback& on_result);
    /// The last result of `progressive`; progress is dropped.
    PXAny result();

    /// Terminates the process in the calling thread (later restarts stay possible). Throws when
    /// the operating system's process control fails.
    void shutdown_sync();
    /// Starts, once, a thread that terminates the process; from then on no process is started.
    void shutdown_start();
    /// Waits for the thread of shutdown_start, if there is one.
    void shutdown_wait();
    /// Terminates and starts the process again, under the process lock.
    void restart();

    // For the pool.
    /// Takes the run lock without waiting; true when taken.
    bool try_lock_run() { return !running_call_.exchange(true); }
    bool run_locked() const { return running_call_.load(); }
    void unlock_run() { running_call_ = false; }
    /// Sets the restart mark: the worker is restarted when its current call ends.
    void mark_graceful() { graceful_ = true; }
    /// Runs the closing steps of a call whose results will not be read; the worker is restarted
    /// since it may still be busy with the call. Never throws (failures are logged).
    void abandon() noexcept;

    // For the pool's watcher, which learns of a worker's end from its pidfd.
    /// From now on the end of a process is learnt from the watcher (and from the poll of a
    /// running call) instead of being asked for at every call; `bell` is rung whenever the
    /// process changes, and when a call ends on a process whose end was noticed meanwhile. Call
    /// before the executor is shared between threads.
    void watch_with(std::shared_ptr<WakeFd> bell);
    /// Counts the processes started and ended: a change means the watched process changed.
    std::uint64_t process_generation() const;
    /// A pidfd (owned by the caller) of the current process; invalid when there is none.
    UniqueFd process_handle() const;
    /// The current channel (none while there is no process), for the watcher to tend.
    std::shared_ptr<ParentContext> current_channel() const { return channel(); }
    /// The watcher saw the process of `generation` end. An idle executor is restarted at once
    /// (under its run lock; one waiter is woken after); true when nothing is left to do, false
    /// when it is busy (its call will end on its own, and the bell rings after it). Never
    /// throws (a failed restart is logged; the next submit tries again).
    bool process_ended(std::uint64_t generation) noexcept;

    bool graceful() const { return graceful_.load(); }
    bool online() const { return online_.load(); }
    /// The process identifier of the last started worker (kept after termination).
    pid_t childpid() const { return childpid_.load(); }
    /// Whether the worker process is running now.
    bool process_running() const;
    const std::string& lang() const { return lang_; }
    std::string_view wrkcls() const { return pooled_ ? WRKCLS_POOLED : WRKCLS_BATCH; }

  private:
    void initialize();
    void restart_ended(std::uint64_t generation);
    bool process_usable() const;
    void ring() const;
    bool waitonline(double limit = 5.0);
    void terminate();
    void shutdown();
    void closing_steps();
    void run_cleanup_actions();
    void notify_one_waiter();
    std::shared_ptr<ParentContext> channel() const;
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {}) const;

    const std::shared_ptr<const ChannelCredentials> credentials_;
    KorvelConfig& config_;
    const std::string lang_;
    const bool pooled_;
    const std::shared_ptr<PoolCondition> condition_;
    const Logger log_;
    const KeepStarting keep_starting_;

    std::atomic<bool> running_call_{false};  // the run lock
    std::mutex proclock_;
    std::atomic<bool> shutdown_started_{false};
    std::mutex shutdown_mu_;
    std::optional<std::thread> shutdown_thread_;

    std::atomic<bool> online_{false};
    std::atomic<bool> graceful_{false};
    std::atomic<pid_t> childpid_{0};

    std::shared_ptr<WakeFd> bell_;        // set before sharing, then read only
    std::atomic<bool> exit_seen_{false};  // the current process has ended (noticed by the watcher)
    std::string submit_json_;             // reused by every call, in the calling thread

    mutable std::mutex state_mu_;
    std::uint64_t generation_ = 0;
    std::vector<std::vector<std::string>> cleanup_reg_;
    boost::json::object wrkconf_;
    std::shared_ptr<ParentContext> ctx_;
    double start_time_ = 0;
    double worker_timeout_ = 0;
};

}  // namespace korvel
