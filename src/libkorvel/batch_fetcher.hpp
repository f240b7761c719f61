#pragma once
// BatchFetcher: the background loop that takes queued batches for this node and runs each on a
// batch worker of its own, with the list of running batches that shutdown ends.
// Owns: its loop thread, the runner list, and each runner's thread and executor. Threads: the
// loop thread (passes: reap, acquire, start); one runner thread per batch; request threads
// (batch_kill); shutdown (event-loop thread). Locks: runners_mutex_ around the runner list and
// handed_mu_ around the handed batch only, neither held across a worker call, a storage call or
// a join of a thread that may still run.

#include <boost/json/object.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libcommon/background_loop.hpp"

namespace korvel {

class KorvelServer;
struct ConfigData;

class BatchFetcher {
  public:
    explicit BatchFetcher(KorvelServer& server);
    /// Stops the loop, then ends every batch worker and joins every runner.
    ~BatchFetcher();
    BatchFetcher(const BatchFetcher&) = delete;
    BatchFetcher& operator=(const BatchFetcher&) = delete;

    /// Starts the loop, the liveness mark and the listening for other nodes' appends.
    void start();
    /// Stops the loop; a batch handed over but not started goes back to "scheduled", and none is
    /// handed from now on.
    void stop();
    /// Cuts the pause short: a batch was appended on this node.
    void wake() { loop_.wake(); }
    bool running() const { return loop_.running(); }

    /// Cancels the batch `uuid` when a runner of this node runs it: its worker is terminated
    /// before this returns (about 1 to 3 s). False when no runner of this node has it, or the
    /// termination failed (logged). Any thread.
    bool batch_kill(const std::string& uuid);

    /// Shutdown: starts ending every batch worker at once. The fetcher must be stopped first, so
    /// that no worker starts any more (a runner may still list a batch it took, which is then
    /// written back without a worker). Returns how many runners are listed.
    std::size_t start_batch_shutdown();
    /// Shutdown: waits for each batch worker, in the same order.
    void wait_batch_shutdown();
    /// Shutdown: joins every runner thread.
    void join_runners();

  private:
    struct Runner;
    using RunnerPtr = std::shared_ptr<Runner>;

    /// One pass; returns the pause before the next.
    double batch_fetch_function();
    /// The current descriptor of the batch's service; none (and the batch recorded "error") when
    /// it no longer loads.
    std::shared_ptr<const boost::json::object> batch_get_service(boost::json::object& batch);
    /// The body of each runner thread.
    void batch_run_thread(Runner& runner);
    /// Records the failure being handled as the batch's end ("error"), in the queue.
    void record_failure(boost::json::object& batch);
    /// Writes a batch's end as record_end does, until it is written: a result is never
    /// dropped for a queue that cannot be written for a while. The pause grows; the failure is
    /// logged at once, then once a minute. Once the fetcher stops, a few last tries only.
    void write_end(const boost::json::object& batch, const std::string& uuid);
    /// The fetcher has stopped, or `seconds` passed.
    bool stopped_within(double seconds);
    /// The same, logging what fails instead of throwing it.
    void record_failure_noexcept(boost::json::object& batch);
    /// The runner has written its batch's end.
    void batch_ended();
    /// Writes an ended batch, and takes the next one for the fetcher in the same operation
    /// when it can start it.
    void record_end(const boost::json::object& batch);
    /// A runner for `batch`, in the list (not started).
    RunnerPtr listed_runner(boost::json::object batch);
    /// Gives `runner` the batch (moved from) and puts it in the list.
    void list_runner(const RunnerPtr& runner, boost::json::object& batch);
    /// The batch handed over by a runner, if any.
    RunnerPtr take_handed();
    /// Writes `runner`'s batch, taken but never started, back as "scheduled"; `why` for the log.
    void put_back(const RunnerPtr& runner, const std::string& why);
    bool memory_enough(const ConfigData& cfg) const;
    void reap();
    std::vector<RunnerPtr> snapshot();

    KorvelServer& server_;
    std::mutex runners_mutex_;
    std::vector<RunnerPtr> running_batches_;
    // A batch taken by a runner as it wrote its own batch's end, for the next pass to start.
    // handing_: a runner is taking one now (one at a time); closed_: the fetcher has stopped.
    std::mutex handed_mu_;
    RunnerPtr handed_;
    bool handing_ = false;
    bool closed_ = false;
    // Set by stop(), for runners waiting to write an end again.
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    BackgroundLoop alive_loop_;  // refreshes this node's liveness mark
    BackgroundLoop loop_;        // last: stopped and joined first
};

}  // namespace korvel
