#pragma once
// A background thread that runs passes while its run flag is set. A pass that throws is logged
// as "Error in '<name>':" with its trace (the same failure again only once a minute while it
// lasts) and the loop goes on after the failure pause.
// Owns: its thread. Threads: the owner starts, wakes and stops it; passes run on the loop's own
// thread. Locks: mutex_ guards the run flag and the wake-up only; never held while a pass runs.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "libcommon/log.hpp"

namespace korvel {

class BackgroundLoop {
  public:
    /// One pass; returns the pause before the next pass, in seconds.
    using Pass = std::function<double()>;

    /// `failure_pause`: the pause after a pass that threw.
    BackgroundLoop(std::string name, Logger log, Pass pass, double failure_pause);
    /// Stops and joins.
    ~BackgroundLoop();
    BackgroundLoop(const BackgroundLoop&) = delete;
    BackgroundLoop& operator=(const BackgroundLoop&) = delete;

    /// The name the thread shows to the system (at most 15 bytes, as in `top -H`); set before
    /// `start`.
    void set_thread_name(std::string name) { thread_name_ = std::move(name); }
    /// Starts the thread; does nothing when already started or stopped.
    void start();
    /// Clears the run flag, cuts a pause short and joins; safe to call more than once, and from
    /// the loop's own thread (which then is not joined).
    void stop();
    /// Cuts the current pause short: the next pass starts now.
    void wake();

    /// Whether the thread runs now.
    bool running() const { return alive_.load(); }
    bool started() const { return started_.load(); }
    /// The run flag, for passes that loop inside.
    bool do_run() const { return do_run_.load(); }
    /// Pauses up to `seconds` (for use inside a pass); false when the loop was stopped meanwhile.
    bool pause(double seconds);
    const std::string& name() const { return name_; }

  private:
    void run();

    std::string name_;
    std::string thread_name_;
    Logger log_;
    Pass pass_;
    double failure_pause_;
    std::atomic<bool> do_run_{true};
    std::atomic<bool> alive_{false};
    std::atomic<bool> started_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::thread thread_;
};

}  // namespace korvel
