#pragma once
// A node configuration with its resource database files in a temporary folder.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"
#include "libresources/korvel_resources.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel::testing {

inline const std::string kNodeUrl = "https://node.test/";
inline const std::string kTenantHost = "https://acme.test";
/// Registered by default, its file never written.
inline const std::string kMissingHost = "https://zeta.test";

struct ResourcesSetup {
    bool debug = false;
    std::int64_t config_autoreload = 5;
    /// resources_db as written in the configuration file; null: the own file, one tenant file
    /// and a tenant file that does not exist.
    boost::json::value resources_db;
};

class ResourcesFixture {
  public:
    explicit ResourcesFixture(ResourcesSetup setup = {}) {
        own_file = dir.file("etc/resources.json");
        tenant_file = dir.file("etc/acme.json");
        data_dir = dir.file("temp/data");
        std::filesystem::create_directories(data_dir);
        boost::json::object o = korvel::testing::unit_config(dir.file("temp"), setup.debug);
        o["node_url"] = kNodeUrl;
        o["config_autoreload"] = setup.config_autoreload;
        if (setup.resources_db.is_null())
            o["resources_db"] = boost::json::object{
                {kNodeUrl, own_file}, {kTenantHost, tenant_file}, {kMissingHost, dir.file("etc/zeta.json")}};
        else
            o["resources_db"] = setup.resources_db;
        config_file = dir.write("etc/config.json", to_json(o, 4));
        config = std::make_unique<KorvelConfig>(config_file);
    }

    /// Writes a resource database file from JSON text.
    void put(const std::string& path, const std::string& json_text) {
        dir.write(path.substr(dir.path().size() + 1), json_text);
    }

    std::unique_ptr<KorvelResources> make() { return std::make_unique<KorvelResources>(*config); }

    /// The configuration file's "resources_db" as it stands on disk.
    boost::json::value registry_on_disk() const {
        return boost::json::parse(slurp(config_file)).as_object().at("resources_db");
    }

    TempDir dir;
    std::string own_file, tenant_file, data_dir, config_file;
    std::unique_ptr<KorvelConfig> config;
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
inline std::string fill_all(std::string text, const std::string& name, const std::string& value) {
    std::string mark = "{" + name + "}";
    for (auto p = text.find(mark); p != std::string::npos; p = text.find(mark, p + value.size()))
        text.replace(p, mark.size(), value);
    return text;
}

}  // namespace korvel::testing
