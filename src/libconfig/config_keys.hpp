#pragma once
// The configuration keys: one row per key with the C++ type its setting is read as, the JSON
// types the file may give, whether the key must be present, the default an absent (or, for the
// typed setting, null) optional key takes, and the range check. Load, checks, the typed snapshot
// and the tests walk this table; nothing else restates a default.

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// The program version; also `KorvelConfig::version`.
inline constexpr std::int64_t VERSION = 20230200;

enum JsonTypes : unsigned {
    kInteger = 1,
    kNumber = 2,  // any JSON number
    kText = 4,
    kBoolean = 8,
    kMap = 16,
    kList = 32,
};

/// The range a number setting must keep (both ends included); checked on every load after
/// normalisation, and refused naming the key. Every interval and time-out has both ends: a
/// pause of no length spins a processor, and one beyond any use overflows the clocks.
struct Range {
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();

    static const Range kAny;
    static const Range kNonNegative;
    /// Seconds from `lo` to `hi`.
    static constexpr Range seconds(double lo, double hi) { return Range{lo, hi}; }
    /// Bytes from `lo` to `hi`.
    static constexpr Range bytes(double lo, double hi) { return Range{lo, hi}; }
};
inline constexpr Range Range::kAny{};
inline constexpr Range Range::kNonNegative{0, std::numeric_limits<double>::infinity()};

/// Seconds in a day and in a year, for the ranges below.
inline constexpr double kDay = 86400;
inline constexpr double kYear = 365 * kDay;

/// A map setting: null when the file gives null (and the key has no map default).
struct JsonMap {
    const boost::json::object* map = nullptr;
    const boost::json::object* operator->() const { return map; }
    const boost::json::object& operator*() const { return *map; }
    explicit operator bool() const { return map != nullptr; }
};

/// A per-host map setting (keys are host keys). `null()` tells a setting switched off by a null.
struct PerHost {
    const boost::json::object* map = nullptr;
    bool null() const { return map == nullptr; }
    /// The entry of `rhost`, else the "*" entry, else null.
    const boost::json::value* lookup(const std::optional<std::string>& rhost) const;
    /// The entry of exactly `host`, without the "*" fallback, or null.
    const boost::json::value* exact(std::string_view host) const;
    const boost::json::object* operator->() const { return map; }
};

/// The development session, shared by every request while its configuration is in force.
using SessionRecord = std::shared_ptr<const boost::json::object>;

// One row per key, in the order of the file's checks:
//   X(name, setting type, accepted JSON types, mandatory, default JSON text, range)
// clang-format off
#define KWS_CONFIG_KEYS(X)                                                                          \
    X(service_name,           std::string,                 kText,         true,  "",                          Range::kAny)         \
    X(node_url,               std::string,                 kText,         false, "null",                      Range::kAny)         \
    X(node_uuid,              std::string,                 kText,         false, "null",                      Range::kAny)         \
    X(listen_port,            std::int64_t,                kInteger,      true,  "",                          Range::kAny)         \
    X(listen_address,         std::string,                 kText,         false, "\"127.0.0.1\"",             Range::kAny)         \
    X(path_ssl_crt,           std::string,                 kText,         true,  "",                          Range::kAny)         \
    X(path_ssl_key,           std::string,                 kText,         true,  "",                          Range::kAny)         \
    X(path_temp,              std::string,                 kText,         true,  "",                          Range::kAny)         \
    X(kws_debug,              bool,                        kBoolean,      true,  "",                          Range::kAny)         \
    X(kws_workers,            JsonMap,                     kMap,          true,  "",                          Range::kAny)         \
    X(max_http_bearer_size,   std::int64_t,                kInteger,      false, "256",                       Range::kAny)         \
    X(max_http_request_size,  std::int64_t,                kInteger,      false, "16777216",                  Range::kAny)         \
    X(max_session_size,       std::int64_t,                kInteger,      true,  "",                          Range::kAny)         \
    X(max_request_size,       std::int64_t,                kInteger,      true,  "",                          Range::kAny)         \
    X(max_response_size,      std::int64_t,                kInteger,      true,  "",                          Range::kAny)         \
    X(server_threads,         std::optional<std::int64_t>, kInteger,      false, "null",                      Range::kAny)         \
    X(http_body_min_rate,     std::int64_t,                kInteger,      false, "4096",                      Range::kNonNegative) \
    X(http_body_rate_window,  double,                      kNumber,       false, "20",                        Range::seconds(0.1, 3600)) \
    X(jwt_public_key_file,    PerHost,                     kText | kMap,  false, "null",                      Range::kAny)         \
    X(jwt_private_key_file,   PerHost,                     kText | kMap,  false, "null",                      Range::kAny)         \
    X(jwt_public_key_data,    PerHost,                     kText | kMap,  false, "null",                      Range::kAny)         \
    X(jwt_private_key_data,   PerHost,                     kText | kMap,  false, "null",                      Range::kAny)         \
    X(batch_trashold,         std::int64_t,                kInteger,      false, "86400",                     Range::seconds(0, 10 * kYear)) \
    X(batch_spawn_min_men,    std::int64_t,                kInteger,      false, "134217728",                 Range::kNonNegative) \
    X(batch_latency,          std::int64_t,                kInteger,      false, "3",                         Range::seconds(0, 3600)) \
    X(batch_limits,           JsonMap,                     kMap,          false, "{}",                        Range::kAny)         \
    X(batch_sched_bytes,      std::int64_t,                kInteger,      false, "16777216",                  Range::kNonNegative) \
    X(node_dead_after,        double,                      kNumber,       false, "60",                        Range::seconds(1.5, 7 * kDay)) \
    X(batch_timeout,          double,                      kNumber,       false, "86400",                     Range::seconds(0, 10 * kYear)) \
    X(worker_timeout,         double,                      kNumber,       false, "5",                         Range::seconds(0, 3600)) \
    X(worker_max_message_size, std::int64_t,               kInteger,      false, "67108864",                  Range::bytes(65536, 1099511627776.0)) \
    X(res_timeout,            std::int64_t,                kInteger,      false, "300",                       Range::seconds(0, 7 * kDay)) \
    X(resources_db,           PerHost,                     kText | kMap,  false, "\"../etc/resources.json\"", Range::kAny)         \
    X(kws_auth_glsid,         PerHost,                     kText | kMap,  false, "{}",                        Range::kAny)         \
    X(kws_auth_pgsec,         PerHost,                     kText | kMap,  false, "{}",                        Range::kAny)         \
    X(devel_session,          SessionRecord,               kMap,          false, "null",                      Range::kAny)         \
    X(shared_storage,         JsonMap,                     kMap,          false, "null",                      Range::kAny)         \
    X(path_websocket,         std::string,                 kText,         false, "\"websocket\"",             Range::kAny)         \
    X(websocket_ping_interval, double,                     kNumber,       false, "30",                        Range::seconds(0.1, kDay)) \
    X(path_www,               std::string,                 kText,         false, "\"/www\"",                  Range::kAny)         \
    X(use_domain_tid,         bool,                        kBoolean,      false, "false",                     Range::kAny)         \
    X(auth_cache_timeout,     std::int64_t,                kInteger,      false, "60",                        Range::seconds(0, 7 * kDay)) \
    X(auth_reqs_timeout,      std::int64_t,                kInteger,      false, "5",                         Range::seconds(1, 3600)) \
    X(node_reqs_timeout,      std::int64_t,                kInteger,      false, "60",                        Range::seconds(1, 3600)) \
    X(config_autoreload,      std::int64_t,                kInteger,      false, "5",                         Range::seconds(0, kDay)) \
    X(enable_kwsadmin,        bool,                        kBoolean,      false, "false",                     Range::kAny)         \
    X(enable_cttest,          bool,                        kBoolean,      false, "false",                     Range::kAny)         \
    X(session_min_iat,        double,                      kNumber,       false, "0",                         Range::kAny)         \
    X(cache_cleanup_interval, std::int64_t,                kInteger,      false, "0",                         Range::seconds(0, kDay)) \
    X(cache_max_entries,      std::int64_t,                kInteger,      false, "1000",                      Range::kNonNegative) \
    X(metrics_listen,         std::string,                 kText,         false, "\"\"",                      Range::kAny)         \
    X(kws_proxies,            JsonMap,                     kMap,          false, "{}",                        Range::kAny)
// clang-format on

struct ParamSpec {
    std::string_view key;
    unsigned types;
    bool mandatory;
    std::string_view default_json;  // JSON text of the default; empty for mandatory keys
    Range range;
};

#define KWS_PARAM_SPEC(name, type, types, mandatory, dflt, range) \
    ParamSpec{#name, types, mandatory, dflt, range},
#define KWS_PARAM_COUNT(...) +1
inline constexpr std::array<ParamSpec, 0 KWS_CONFIG_KEYS(KWS_PARAM_COUNT)> MANDATORY_PARAMETERS{
    {KWS_CONFIG_KEYS(KWS_PARAM_SPEC)}};
#undef KWS_PARAM_SPEC
#undef KWS_PARAM_COUNT

struct WorkerKeySpec {
    std::string_view key;
    unsigned types;
};

/// The keys every worker entry must hold, in the order they are tested.
inline constexpr std::array<WorkerKeySpec, 9> WORKER_KEYS{{
    {"debug", kBoolean},
    {"enabled", kBoolean},
    {"encoding", kText},
    {"pool_size", kInteger},
    {"proc_threads", kInteger},
    {"variables", kMap},
    {"environ", kMap},
    {"pooled_cmd", kList},
    {"batch_cmd", kList},
}};

}  // namespace korvel
