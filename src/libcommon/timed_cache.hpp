#pragma once
// A map from key to (value, time stored). An entry serves while stored + lifetime is not
// earlier than now; failures are never stored. One mutex per cache, held for single map
// operations only, never across the work that computes a value.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace korvel {

/// Seconds since the epoch, with fraction.
inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

template <class Key, class Value>
class TimedCache {
public:
    struct Entry {
        Value value;
        double stored;
    };

    /// The entry for `key`, if any, fresh or stale; the caller applies its own hit rules.
    std::optional<Entry> lookup(const Key& key) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

    /// The value for `key` when stored + lifetime >= now.
    std::optional<Value> get_fresh(const Key& key, double lifetime, double now = now_seconds()) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end() || it->second.stored + lifetime < now) return std::nullopt;
        return it->second.value;
    }

    void store(const Key& key, Value value, double now = now_seconds()) {
        std::lock_guard lk(mu_);
        map_.insert_or_assign(key, Entry{std::move(value), now});
    }

    void erase(const Key& key) {
        std::lock_guard lk(mu_);
        map_.erase(key);
    }

    void clear() {
        std::lock_guard lk(mu_);
        map_.clear();
    }

    /// Drops entries whose stored + lifetime is earlier than now; returns how many went.
    size_t sweep(double lifetime, double now = now_seconds()) {
        std::lock_guard lk(mu_);
        size_t n = 0;
        for (auto it = map_.begin(); it != map_.end();) {
            if (it->second.stored + lifetime < now) {
                it = map_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

    size_t size() const {
        std::lock_guard lk(mu_);
        return map_.size();
    }

private:
    mutable std::mutex mu_;
    std::map<Key, Entry> map_;
};

}  // namespace korvel
