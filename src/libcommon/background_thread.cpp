#include "libcommon/background_thread.hpp"

#include <chrono>

namespace korvel {

BackgroundThread::BackgroundThread(std::string name, BodyFn body)
    : name_(std::move(name)), body_(std::move(body)) {}

BackgroundThread::~BackgroundThread() {
    do_run = false;
    join();
}

void BackgroundThread::start() {
    if (!body_ || started_.exchange(true)) return;
    alive_ = true;
    thread_ = std::thread([this] {
        try {
            body_(*this);
        } catch (...) {
            // Bodies catch and log their own failures; nothing may escape a thread.
        }
        alive_ = false;
    });
}

void BackgroundThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackgroundThread::stop() {
    do_run = false;
    join();
}

bool BackgroundThread::pause(double seconds, double step) {
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::duration<double>(seconds);
    while (do_run) {
        auto left = end - clock::now();
        if (left <= clock::duration::zero()) return true;
        auto s = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(step));
        std::this_thread::sleep_for(left < s ? left : s);
    }
    return false;
}

}  // namespace korvel
