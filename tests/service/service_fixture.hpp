#pragma once
// A configuration and an environment folder on disk for descriptor tests.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <string>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {

inline boost::json::object worker_entry() {
    return boost::json::parse(R"({"debug": false, "enabled": true, "encoding": "utf-8", "pool_size": 1,
        "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": ["w"], "batch_cmd": ["w"]})")
        .as_object();
}

class ServiceFixture {
  public:
    explicit ServiceFixture(bool debug = false, std::int64_t res_timeout = 300) {
        boost::json::object o;
        o["service_name"] = "kws";
        o["listen_port"] = 8443;
        o["path_ssl_crt"] = "crt.pem";
        o["path_ssl_key"] = "key.pem";
        o["path_temp"] = dir.file("temp");
        o["kws_debug"] = debug;
        // "python" is configured but disabled: descriptors only need the language to be known.
        boost::json::object python = worker_entry();
        python["enabled"] = false;
        o["kws_workers"] = boost::json::object{{"cobol", worker_entry()}, {"python", python}};
        o["max_session_size"] = 1000;
        o["max_request_size"] = 1024;
        o["max_response_size"] = 2048;
        o["res_timeout"] = res_timeout;
        config_file = dir.write("etc/config.json", to_json(o, 4));
        config = std::make_unique<KorvelConfig>(config_file);
        amb = dir.path() + "/amb";
        dir.write("amb/.keep", "");
    }

    /// Writes `text` as a descriptor under the environment folder; returns its full path.
    std::string put(const std::string& rel, const std::string& text) { return dir.write("amb/" + rel, text); }

    TempDir dir;
    std::string config_file;
    std::unique_ptr<KorvelConfig> config;
    std::string amb;
};

/// "Kind: message" of the exception being handled.
inline std::string kind_and_message() {
    try {
        throw;
    } catch (const std::exception& e) {
        return error_kind(e) + ": " + e.what();
    }
}

/// Replaces every "{name}" in `text` with `value`.
inline std::string fill(std::string text, const std::string& name, const std::string& value) {
    std::string mark = "{" + name + "}";
    for (auto p = text.find(mark); p != std::string::npos; p = text.find(mark, p + value.size()))
        text.replace(p, mark.size(), value);
    return text;
}

}  // namespace korvel::testing
