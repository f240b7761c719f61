#pragma once
// Counts of events in the layers below the server (worker starts, crashes, restarts, time-outs,
// callers waiting for a pooled worker), read whole by the metrics exporter at scrape time. Each
// event is one call at the place where it happens; nothing here knows the exposition format.
// Threads: any. Locks: one mutex for the maps, held for one update or one copy.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace korvel::event_counts {

enum class WorkerEvent { kStart, kCrash, kRestart, kTimeout };
inline constexpr std::size_t kWorkerEvents = 4;

/// One worker event of language `lang`, worker class `wrkcls` ("pooled" or "batch").
void worker(std::string_view lang, std::string_view wrkcls, WorkerEvent event) noexcept;

/// Upper bounds (seconds) of the buckets of a pool's wait for a free worker.
inline constexpr std::array<double, 10> kWaitBuckets{0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30};

struct PoolWaits {
    std::int64_t waiting = 0;                                  ///< callers waiting now
    std::array<std::uint64_t, kWaitBuckets.size()> buckets{};  ///< not cumulative
    std::uint64_t count = 0;
    double sum = 0;
};

/// A caller of `lang`'s pool looking for a free worker while it lives.
class PoolWait {
  public:
    explicit PoolWait(std::string_view lang) noexcept;
    ~PoolWait();
    PoolWait(const PoolWait&) = delete;
    PoolWait& operator=(const PoolWait&) = delete;

  private:
    std::string lang_;
    double start_;
};

struct Snapshot {
    /// (lang, wrkcls) -> counts by WorkerEvent
    std::map<std::pair<std::string, std::string>, std::array<std::uint64_t, kWorkerEvents>> workers;
    std::map<std::string, PoolWaits> waits;
};
Snapshot snapshot();

}  // namespace korvel::event_counts
