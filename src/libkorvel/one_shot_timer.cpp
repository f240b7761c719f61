#include "libkorvel/one_shot_timer.hpp"

#include <chrono>

namespace korvel {

void OneShotTimer::start(double seconds, std::function<void()> fn) {
    thread_ = std::thread([this, seconds, fn = std::move(fn)] {
        {
            std::unique_lock lk(mutex_);
            if (cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return cancelled_; }))
                return;
            fired_ = true;
        }
        fn();
    });
}

void OneShotTimer::cancel() {
    {
        std::lock_guard lk(mutex_);
        cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool OneShotTimer::fired() const {
    std::lock_guard lk(mutex_);
    return fired_;
}

}  // namespace korvel
