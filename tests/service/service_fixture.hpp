#pragma once
// A configuration and an environment folder on disk for descriptor tests.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <string>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel::testing {

inline boost::json::object worker_entry() { return korvel::testing::worker_entry({"w"}); }

class ServiceFixture {
  public:
    explicit ServiceFixture(bool debug = false, std::int64_t res_timeout = 300) {
        boost::json::object o = korvel::testing::unit_config(dir.file("temp"), debug);
        // "python" is configured but disabled: descriptors only need the language to be known.
        boost::json::object python = worker_entry();
        python["enabled"] = false;
        o["kws_workers"] = boost::json::object{{"cobol", worker_entry()}, {"python", python}};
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
