#include "libcommon/background_loop.hpp"

#include <pthread.h>

#include <chrono>
#include <string>

#include "libcommon/errors.hpp"

namespace korvel {

namespace {
constexpr auto kRepeatedErrorInterval = std::chrono::minutes(1);
}  // namespace

BackgroundLoop::BackgroundLoop(std::string name, Logger log, Pass pass, double failure_pause)
    : name_(std::move(name)), log_(std::move(log)), pass_(std::move(pass)), failure_pause_(failure_pause) {}

BackgroundLoop::~BackgroundLoop() { stop(); }

void BackgroundLoop::start() {
    if (!do_run_ || started_.exchange(true)) return;
    alive_ = true;
    thread_ = std::thread([this] { run(); });
}

void BackgroundLoop::run() {
    if (!thread_name_.empty()) ::pthread_setname_np(::pthread_self(), thread_name_.substr(0, 15).c_str());
    // A pass that fails the same way again and again (out of descriptors, say) is logged once,
    // then once a minute while it lasts, not at every pause.
    std::string last_error;
    auto last_logged = std::chrono::steady_clock::time_point();
    while (do_run_) {
        double next;
        try {
            next = pass_();
            last_error.clear();
        } catch (...) {
            std::string error = current_error_text();
            auto now = std::chrono::steady_clock::now();
            if (error != last_error || now - last_logged >= kRepeatedErrorInterval) {
                log_noexcept(log_, {"Error in '" + name_ + "':"}, {.dotrace = true});
                last_error = std::move(error);
                last_logged = now;
            }
            next = failure_pause_;
        }
        if (!pause(next)) break;
    }
    alive_ = false;
}

bool BackgroundLoop::pause(double seconds) {
    std::unique_lock lk(mutex_);
    auto until =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    cv_.wait_until(lk, until, [this] { return !do_run_ || woken_; });
    woken_ = false;
    return do_run_;
}

void BackgroundLoop::wake() {
    {
        std::lock_guard lk(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void BackgroundLoop::stop() {
    {
        std::lock_guard lk(mutex_);
        do_run_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace korvel
