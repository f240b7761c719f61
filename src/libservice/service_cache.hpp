#pragma once
// ServiceCache: loaded service descriptors, each kept for `res_timeout` seconds.
// Owns: the timed cache `cached_service`. Threads: request threads, the event-loop thread, the
// batch fetcher and the change watcher look up; the cache sweeper sweeps. Locks: only the
// cache's own mutex, for single map operations; never held while a file is read.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libcommon/timed_cache.hpp"
#include "libconfig/korvel_config.hpp"

namespace korvel {

/// A descriptor record; shared and read-only once handed out.
using ServicePtr = std::shared_ptr<const boost::json::object>;
/// (environment path, descriptor path normalised by `normalised_service_path`).
using ServiceKey = std::pair<std::string, std::string>;

/// The outcome of one lookup: exactly one of the two is set.
struct ServiceLookup {
    ServicePtr service;                ///< the descriptor record, or null
    std::optional<std::string> error;  ///< the error text (last line "Kind: message"), or none
    bool unavailable = false;          ///< the error is a lack of descriptors, not the descriptor's fault
};

class ServiceCache {
  public:
    /// The descriptor for (`path_ambiente`, `path_json`): from the cache while its entry is not
    /// older than `res_timeout`, else read again with `get_service_from_file`. Only successful
    /// reads are stored. Never throws for a bad descriptor: the failure comes back as error text.
    ServiceLookup get(const ConfigData& cfg, std::string_view path_ambiente, std::string_view path_json,
                      double now = now_seconds());

    /// The same for paths taken from a stored record (a queued batch), which may be of any JSON
    /// type: a non-text gives the error "Invalid 'path_ambiente' datatype" or
    /// "Invalid 'path_json' datatype".
    ServiceLookup get_by_values(const ConfigData& cfg, const boost::json::value& path_ambiente,
                                const boost::json::value& path_json, double now = now_seconds());

    /// The cache map, for the sweeper and for inspection.
    TimedCache<ServiceKey, ServicePtr>& cached_service() { return cached_service_; }

    /// The descriptor lifetime of a configuration: `res_timeout`, 300 when unset.
    static double lifetime(const ConfigData& cfg);

  private:
    TimedCache<ServiceKey, ServicePtr> cached_service_;
};

}  // namespace korvel
