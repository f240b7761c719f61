#pragma once
// A map from key to (value, time stored), holding at most a set number of entries: storing a
// new key into a full cache first evicts the entry stored longest ago. An entry serves while
// stored + lifetime is not earlier than now; failures are never stored. One mutex per cache,
// held for single map operations only, never across the work that computes a value.

#include <atomic>
#include <chrono>
#include <cstddef>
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
    struct Node;
    using Map = std::map<Key, Node>;
    // Entries by time stored; holds iterators into the map so that keys are not kept twice.
    using Order = std::multimap<double, typename Map::iterator>;

  public:
    struct Entry {
        Value value;
        double stored;
    };

    /// The bound a cache starts with until its owner sets one from the configuration.
    static constexpr std::size_t kDefaultMaxEntries = 10000;

    TimedCache() = default;
    TimedCache(const TimedCache&) = delete;
    TimedCache& operator=(const TimedCache&) = delete;

    /// The entry for `key`, if any, fresh or stale; the caller applies its own hit rules.
    std::optional<Entry> lookup(const Key& key) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second.entry;
    }

    /// The value for `key` when stored + lifetime >= now.
    std::optional<Value> get_fresh(const Key& key, double lifetime, double now = now_seconds()) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end() || it->second.entry.stored + lifetime < now) return std::nullopt;
        return it->second.entry.value;
    }

    void store(const Key& key, Value value, double now = now_seconds()) {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it != map_.end()) {
            order_.erase(it->second.pos);
            it->second.entry = Entry{std::move(value), now};
            it->second.pos = order_.emplace(now, it);
            return;
        }
        std::size_t bound = max_entries_.load(std::memory_order_relaxed);
        if (bound == 0) return;  // a cache bounded at nothing keeps nothing
        while (map_.size() >= bound) erase_locked(order_.begin()->second);
        it = map_.emplace(key, Node{Entry{std::move(value), now}, {}}).first;
        it->second.pos = order_.emplace(now, it);
    }

    void erase(const Key& key) {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it != map_.end()) erase_locked(it);
    }

    void clear() {
        std::lock_guard lk(mu_);
        order_.clear();
        map_.clear();
    }

    /// Drops entries whose stored + lifetime is earlier than now; an entry stored at time 0 is
    /// always kept. Each removal is its own locked step, so lookups and stores go on meanwhile.
    /// Returns how many went.
    size_t sweep(double lifetime, double now = now_seconds()) {
        size_t n = 0;
        while (erase_oldest_if_stale(lifetime, now)) ++n;
        return n;
    }

    size_t size() const {
        std::lock_guard lk(mu_);
        return map_.size();
    }

    /// The most entries the cache holds; a smaller bound than the present size evicts the oldest
    /// at once.
    void set_max_entries(std::size_t n) {
        std::lock_guard lk(mu_);
        max_entries_.store(n, std::memory_order_relaxed);
        while (map_.size() > n) erase_locked(order_.begin()->second);
    }
    std::size_t max_entries() const { return max_entries_.load(std::memory_order_relaxed); }

  private:
    struct Node {
        Entry entry;
        typename Order::iterator pos;
    };

    // Stale entries are the oldest, after those stored at time 0.
    bool erase_oldest_if_stale(double lifetime, double now) {
        std::lock_guard lk(mu_);
        auto it = order_.upper_bound(0.0);
        if (it == order_.end() || !(it->first + lifetime < now)) return false;
        erase_locked(it->second);
        return true;
    }

    void erase_locked(typename Map::iterator it) {
        order_.erase(it->second.pos);
        map_.erase(it);
    }

    mutable std::mutex mu_;
    Map map_;
    Order order_;
    std::atomic<std::size_t> max_entries_{kDefaultMaxEntries};
};

/// Removes the stale entries of one cache by its lifetime (the sweeper's step).
template <class Key, class Value>
size_t cache_cleanup_function(TimedCache<Key, Value>& cache, double lifetime, double now = now_seconds()) {
    return cache.sweep(lifetime, now);
}

}  // namespace korvel
