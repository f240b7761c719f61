#pragma once
// A background thread with a run flag: its body loops while `do_run` is set; shutdown clears
// the flag and joins. Pauses are cut into short steps so that a cleared flag is seen promptly.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace korvel {

class BackgroundThread {
public:
    using BodyFn = std::function<void(BackgroundThread&)>;

    BackgroundThread(std::string name, BodyFn body);
    ~BackgroundThread();
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    std::atomic<bool> do_run{true};

    /// Starts the body once; does nothing without a body or when already started.
    void start();
    /// Whether the body is running now.
    bool is_alive() const { return alive_.load(); }
    bool started() const { return started_.load(); }
    /// Joins when started; safe to call more than once.
    void join();
    /// Clears the run flag and joins.
    void stop();
    /// Sleeps `seconds` in steps of `step` while `do_run` stays set; false when it was cleared.
    bool pause(double seconds, double step);
    const std::string& name() const { return name_; }

private:
    std::string name_;
    BodyFn body_;
    std::thread thread_;
    std::atomic<bool> alive_{false};
    std::atomic<bool> started_{false};
};

}  // namespace korvel
