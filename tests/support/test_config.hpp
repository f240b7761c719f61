#pragma once
// Configurations for tests, as JSON objects to adjust and write.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

namespace korvel::testing {

/// Every mandatory key with small limits; no worker language, no server threads.
inline boost::json::object unit_config(const std::string& path_temp, bool debug = false) {
    boost::json::object o;
    o["service_name"] = "kws";
    o["listen_port"] = 8443;
    o["path_ssl_crt"] = "crt.pem";
    o["path_ssl_key"] = "key.pem";
    o["path_temp"] = path_temp;
    o["kws_debug"] = debug;
    o["kws_workers"] = boost::json::object{};
    o["max_session_size"] = 1000;
    o["max_request_size"] = 1024;
    o["max_response_size"] = 2048;
    return o;
}

/// A configuration a server can start with: certificate and key in `dir`, four request threads,
/// no change watcher.
inline boost::json::object minimal_config(const std::string& dir, int port = 8443) {
    boost::json::object o = unit_config(dir + "/temp");
    o["listen_port"] = port;
    o["path_ssl_crt"] = dir + "/crt.pem";
    o["path_ssl_key"] = dir + "/key.pem";
    o["max_session_size"] = 100000;
    o["max_response_size"] = 1048576;
    o["max_http_request_size"] = 1024;
    o["server_threads"] = 4;
    o["config_autoreload"] = 0;
    return o;
}

/// A worker language entry with all its keys; `batch_cmd` defaults to `pooled_cmd`.
inline boost::json::object worker_entry(const std::vector<std::string>& pooled_cmd,
                                        std::vector<std::string> batch_cmd = {}, bool enabled = true,
                                        int pool_size = 1, boost::json::object environ = {}) {
    if (batch_cmd.empty()) batch_cmd = pooled_cmd;
    boost::json::array pooled, batch;
    for (const auto& a : pooled_cmd) pooled.emplace_back(a);
    for (const auto& a : batch_cmd) batch.emplace_back(a);
    return boost::json::object{{"debug", false},
                               {"enabled", enabled},
                               {"encoding", "utf-8"},
                               {"pool_size", pool_size},
                               {"proc_threads", 1},
                               {"variables", boost::json::object{}},
                               {"environ", std::move(environ)},
                               {"pooled_cmd", std::move(pooled)},
                               {"batch_cmd", std::move(batch)}};
}

}  // namespace korvel::testing
