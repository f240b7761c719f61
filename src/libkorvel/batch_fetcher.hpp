#pragma once
// BatchFetcher: the background loop that takes queued batches for this node and runs each on a
// batch worker of its own, with the list of running batches that shutdown ends.
// Owns: its loop thread and the runner list. Threads: started by the post-init step; stopped,
// and its runners ended and joined, by shutdown (event-loop thread). Locks: runners_mutex_
// around the runner list only.

#include <mutex>

#include "libcommon/background_loop.hpp"

namespace korvel {

class KorvelServer;

class BatchFetcher {
  public:
    explicit BatchFetcher(KorvelServer& server);
    ~BatchFetcher();
    BatchFetcher(const BatchFetcher&) = delete;
    BatchFetcher& operator=(const BatchFetcher&) = delete;

    void start() { loop_.start(); }
    void stop() { loop_.stop(); }
    /// Cuts the pause short: a batch was appended on this node.
    void wake() { loop_.wake(); }
    bool running() const { return loop_.running(); }

    /// Shutdown: starts ending every batch worker at once. The fetcher must be stopped first, so
    /// that the list no longer changes. Returns how many are being ended.
    std::size_t start_batch_shutdown();
    /// Shutdown: waits for each batch worker, in the same order.
    void wait_batch_shutdown();
    /// Shutdown: joins every runner thread.
    void join_runners();

  private:
    /// One pass; returns the pause before the next.
    double batch_fetch_function();

    KorvelServer& server_;
    std::mutex runners_mutex_;
    BackgroundLoop loop_;  // last: stopped and joined first
};

}  // namespace korvel
