#pragma once
// The connection threads: one context per processor, each run by one thread at a time, where its
// connections are read, served and answered without crossing threads. A step that may wait (a
// service call, a session asked of another server, a file lock) runs where it was read, marked
// by a `WaitingStep`; when it has waited longer than the patience, a spare thread takes over the
// context, so that the other connections of that context go on, and the thread that waited
// becomes a spare once its step ends. A call that ends within the patience, the usual case,
// costs no hand-over at all.
// Owns: the contexts, their threads and the watcher thread. Threads: any number of runners,
// spares and the watcher; `stop` from any thread. Locks: mu_ (spares, hand-overs, the watcher's
// sleep) and one mutex per context (whose turn it is, since when its runner waits); only the
// watcher holds both, a context's first.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::net {

class ContextRunners {
  public:
    /// `contexts` contexts, each with its thread, and `spares` threads more to take over; throws
    /// when a thread cannot start.
    ContextRunners(std::size_t contexts, std::size_t spares, std::chrono::milliseconds patience);
    ~ContextRunners();
    ContextRunners(const ContextRunners&) = delete;
    ContextRunners& operator=(const ContextRunners&) = delete;

    std::vector<boost::asio::io_context*> contexts();
    /// Stops every context; the threads end as their steps return. Safe from any thread.
    void stop();

  private:
    friend class WaitingStep;
    struct Slot;
    using Clock = std::chrono::steady_clock;

    void stop_and_join();
    void run(Slot* slot);
    void serve(Slot& slot);
    Slot* next_turn();
    void watch();
    bool any_step_waiting();

    // The context the calling thread runs, and its turn there; a turn ends when a spare takes
    // the context over.
    static thread_local Slot* current_;
    static thread_local std::uint64_t current_turn_;
    static thread_local bool handed_over_;

    const std::chrono::milliseconds patience_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::mutex mu_;
    std::condition_variable spare_cv_;
    std::condition_variable watch_cv_;
    std::deque<Slot*> handovers_;  ///< contexts waiting for a spare, under mu_
    std::size_t idle_spares_ = 0;  ///< under mu_
    /// Written under mu_: no step marked lately, the watcher waits for one.
    std::atomic<bool> watcher_asleep_{false};
    bool stopping_ = false;  ///< under mu_
    std::vector<std::thread> threads_;
};

/// Marks the step the calling thread runs as one that may wait; on a thread that runs no context
/// it does nothing. One per step, never nested: the inner one's end would end the outer's mark.
class WaitingStep {
  public:
    WaitingStep();
    ~WaitingStep();
    WaitingStep(const WaitingStep&) = delete;
    WaitingStep& operator=(const WaitingStep&) = delete;
};

}  // namespace korvel::net
