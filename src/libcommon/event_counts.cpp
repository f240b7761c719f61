#include "libcommon/event_counts.hpp"

#include <chrono>
#include <mutex>

namespace korvel::event_counts {

namespace {

std::mutex& mu() {
    static std::mutex m;
    return m;
}
Snapshot& counts() {
    static Snapshot s;
    return s;
}
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void worker(std::string_view lang, std::string_view wrkcls, WorkerEvent event) noexcept {
    try {
        std::lock_guard lk(mu());
        counts().workers[{std::string(lang), std::string(wrkcls)}][static_cast<std::size_t>(event)]++;
    } catch (...) {
        // A count lost to a failed allocation is not worth a failed call.
    }
}

PoolWait::PoolWait(std::string_view lang) noexcept : start_(now()) {
    try {
        lang_ = lang;
        std::lock_guard lk(mu());
        counts().waits[lang_].waiting++;
    } catch (...) {
        lang_.clear();
    }
}

PoolWait::~PoolWait() {
    if (lang_.empty()) return;
    double waited = now() - start_;
    std::lock_guard lk(mu());
    PoolWaits& w = counts().waits[lang_];
    w.waiting--;
    w.count++;
    w.sum += waited;
    for (std::size_t i = 0; i < kWaitBuckets.size(); ++i) {
        if (waited <= kWaitBuckets[i]) {
            w.buckets[i]++;
            break;
        }
    }
}

Snapshot snapshot() {
    std::lock_guard lk(mu());
    return counts();
}

}  // namespace korvel::event_counts
