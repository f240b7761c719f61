#pragma once
// PoolExecutor: a fixed list of long-lived pooled workers of one language; each call goes to
// the first free one, callers wait while all are busy.
// Owns: the executors (fixed after construction), the condition callers wait on, the graceful
// lock, the watcher of the worker processes (worker_watch.hpp). Threads: request threads and
// the change watcher (submit), the change watcher or a request thread (graceful, restart), the
// worker watcher (restart of a worker that ended while idle), the server's shutdown (shutdown).
// Locks: gracefullock_, then the condition's mutex (short: a scan of run locks, a wake-up); no
// executor call is made under the condition's mutex.

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/log.hpp"
#include "libconfig/korvel_config.hpp"
#include "libproc0pool/process_executor.hpp"
#include "libproc0pool/px_result.hpp"
#include "libproc0pool/worker_watch.hpp"

namespace korvel {

/// What `PoolExecutor::submit` hands out: the executor that took the call, or, from a stopping
/// pool, a PXServerShutdown. Read its results once, with `result` or `progressive`, in the
/// caller's thread. Dropping it unread ends the call: the worker is restarted and goes back
/// to the pool.
class PoolCall {
  public:
    explicit PoolCall(ProcessExecutor& executor) : executor_(&executor) {}
    explicit PoolCall(PXServerShutdown shutdown) : shutdown_(std::move(shutdown)) {}
    PoolCall(PoolCall&& other) noexcept;
    PoolCall& operator=(PoolCall&&) = delete;
    PoolCall(const PoolCall&) = delete;
    PoolCall& operator=(const PoolCall&) = delete;
    ~PoolCall();

    /// See ProcessExecutor::progressive; a stopping pool delivers PXResult (503, empty).
    void progressive(const PXCallback& on_result);
    /// See ProcessExecutor::result; a stopping pool gives PXResult (503, empty).
    PXAny result();

    /// The executor that took the call; null when the pool was stopping.
    ProcessExecutor* executor() const { return executor_; }
    bool is_shutdown() const { return executor_ == nullptr; }

  private:
    ProcessExecutor* executor_ = nullptr;
    PXServerShutdown shutdown_;
    bool consumed_ = false;
};

class PoolExecutor {
  public:
    /// Starts `max_workers` pooled workers of `lang` one after the other (the number of
    /// processors when none is given), each waited for up to 5 s. Throws when a worker cannot
    /// be started (the workers already started are ended). `config` must outlive the pool;
    /// `credentials` are what its worker channels accept. Log lines go to `log` (or to the configuration's
    /// logger when it is empty).
    PoolExecutor(std::shared_ptr<const ChannelCredentials> credentials, KorvelConfig& config,
                 std::string lang, std::optional<std::int64_t> max_workers = std::nullopt, Logger log = {});
    /// Kills whatever is left of the workers, without the termination ladder and the cleanup
    /// actions: call `shutdown` first for those. No caller may be inside `submit` any more.
    ~PoolExecutor();
    PoolExecutor(const PoolExecutor&) = delete;
    PoolExecutor& operator=(const PoolExecutor&) = delete;

    /// Hands the call to the first free worker, waiting while all are busy. A stopping pool, or
    /// one without workers, answers at once with a PXServerShutdown. Throws when the chosen
    /// worker had died and cannot be started again (the worker stays in the pool).
    PoolCall submit(const boost::json::object& service, const boost::json::object& session,
                    std::string_view body, const boost::json::object& resenv);
    /// Stops the pool: waiting callers get PXServerShutdown, every worker is terminated (in
    /// parallel); returns when all are gone. Later submits get PXServerShutdown.
    void shutdown();
    /// Restarts every worker now, in list order, busy or not (a running call ends with an error).
    void restart();
    /// Restarts idle workers now, in list order, and busy ones when their call ends (before
    /// their caller gets the result).
    void graceful();

    const std::string& lang() const { return lang_; }
    std::size_t max_workers() const { return executors_.size(); }
    bool running() const { return do_run_.load(); }
    const std::vector<std::unique_ptr<ProcessExecutor>>& executors() const { return executors_; }

  private:
    void notify_one();

    std::atomic<bool> do_run_{true};
    const std::string lang_;
    const std::shared_ptr<PoolCondition> condition_ = std::make_shared<PoolCondition>();
    std::mutex gracefullock_;
    std::vector<std::unique_ptr<ProcessExecutor>> executors_;
    std::unique_ptr<WorkerWatch> watch_;  // after the executors: it goes first
};

}  // namespace korvel
