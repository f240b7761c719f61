#pragma once
// The configuration keys with their accepted types, whether they must be present, and the
// default an absent optional key takes. Load, checks and tests walk this table.

#include <array>
#include <cstdint>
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

struct ParamSpec {
    std::string_view key;
    unsigned types;
    bool mandatory;
    std::string_view default_json;  // JSON text of the default; empty for mandatory keys
};

// clang-format off
inline constexpr std::array<ParamSpec, 46> MANDATORY_PARAMETERS{{
    {"service_name",           kText,          true,  ""},
    {"node_url",               kText,          false, "null"},
    {"node_uuid",              kText,          false, "null"},
    {"listen_port",            kInteger,       true,  ""},
    {"listen_address",         kText,          false, "\"127.0.0.1\""},
    {"path_ssl_crt",           kText,          true,  ""},
    {"path_ssl_key",           kText,          true,  ""},
    {"path_temp",              kText,          true,  ""},
    {"kws_debug",              kBoolean,       true,  ""},
    {"kws_workers",            kMap,           true,  ""},
    {"max_http_bearer_size",   kInteger,       false, "256"},
    {"max_http_request_size",  kInteger,       false, "16777216"},
    {"max_session_size",       kInteger,       true,  ""},
    {"max_request_size",       kInteger,       true,  ""},
    {"max_response_size",      kInteger,       true,  ""},
    {"server_threads",         kInteger,       false, "null"},
    {"http_body_min_rate",     kInteger,       false, "4096"},
    {"http_body_rate_window",  kNumber,        false, "20"},
    {"jwt_public_key_file",    kText | kMap,   false, "null"},
    {"jwt_private_key_file",   kText | kMap,   false, "null"},
    {"jwt_public_key_data",    kText | kMap,   false, "null"},
    {"jwt_private_key_data",   kText | kMap,   false, "null"},
    {"batch_trashold",         kInteger,       false, "86400"},
    {"batch_spawn_min_men",    kInteger,       false, "134217728"},
    {"batch_latency",          kInteger,       false, "3"},
    {"batch_limits",           kMap,           false, "{}"},
    {"batch_timeout",          kNumber,        false, "86400"},
    {"worker_timeout",         kNumber,        false, "5"},
    {"res_timeout",            kInteger,       false, "300"},
    {"resources_db",           kText | kMap,   false, "\"../etc/resources.json\""},
    {"kws_auth_glsid",         kText | kMap,   false, "{}"},
    {"kws_auth_pgsec",         kText | kMap,   false, "{}"},
    {"devel_session",          kMap,           false, "null"},
    {"shared_storage",         kMap,           false, "null"},
    {"path_websocket",         kText,          false, "\"websocket\""},
    {"path_www",               kText,          false, "\"/www\""},
    {"use_domain_tid",         kBoolean,       false, "false"},
    {"auth_cache_timeout",     kInteger,       false, "60"},
    {"auth_reqs_timeout",      kInteger,       false, "5"},
    {"node_reqs_timeout",      kInteger,       false, "60"},
    {"config_autoreload",      kInteger,       false, "5"},
    {"enable_kwsadmin",        kBoolean,       false, "false"},
    {"enable_cttest",          kBoolean,       false, "false"},
    {"session_min_iat",        kNumber,        false, "0"},
    {"cache_cleanup_interval", kInteger,       false, "0"},
    {"kws_proxies",            kMap,           false, "{}"},
}};
// clang-format on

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
