#pragma once
// A timer that runs a callable once on its own thread after a delay, unless cancelled first.
// Owns: its thread. Threads: the owner starts and cancels; the callable runs on the timer thread.
// Locks: mutex_ around the cancelled flag only.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel {

class OneShotTimer {
  public:
    OneShotTimer() = default;
    ~OneShotTimer() { cancel(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    void start(double seconds, std::function<void()> fn);
    /// Stops the timer; when it has already fired, waits for the callable to return.
    void cancel();
    bool fired() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace korvel
