// Registering and unregistering tenant files: configuration write-back and reload rules.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libresources/korvel_resources.hpp"
#include "resources/resources_fixture.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using testing::kind_and_message;
using testing::kMissingHost;
using testing::kNodeUrl;
using testing::kTenantHost;
using testing::ResourcesFixture;
using testing::ResourcesSetup;
using testing::slurp;

const std::string kNewHost = "https://beta.test";
const std::string kOwnDb =
    R"({"tid:own": {"env:prod": {"start:*": {
        "urn:a": {"cls": "env", "data": {"PATH_AMBIENTE": "/srv/own"}}}}}})";
const std::string kTenantDb =
    R"({"t": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"PATH_AMBIENTE": "/srv/t"}}},
                           "start:s": {}}}})";

std::vector<std::string> keys(const json::object& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.emplace_back(kv.key());
    return out;
}
std::vector<std::string> keys(const json::value& v) { return keys(v.as_object()); }

TEST(ResourceAdmin, AddRegistersReloadsTheConfigurationAndLoads) {
    for (std::int64_t autoreload : {0, 5}) {
        SCOPED_TRACE(autoreload);
        ResourcesFixture f(ResourcesSetup{.config_autoreload = autoreload});
        f.put(f.own_file, kOwnDb);
        auto r = f.make();
        r->get_resources("own", "prod", "*");
        const std::string path = f.dir.write("etc/beta.json", kTenantDb);

        r->add_resource_db(kNewHost, path);

        EXPECT_EQ(keys(f.registry_on_disk()),
                  (std::vector<std::string>{kNodeUrl, kTenantHost, kMissingHost, kNewHost}));
        EXPECT_EQ(f.registry_on_disk().at(kNewHost), json::value(path));
        EXPECT_EQ(json::parse(slurp(f.config_file)).at("config_autoreload"), autoreload);
        // The configuration in force has the new entry whatever config_autoreload says.
        EXPECT_EQ(f.config->get()->resources_db->at(kNewHost), json::value(path));
        // The recorded time is the file's, so the change watcher sees nothing new in it.
        EXPECT_EQ(r->mtime(path), file_mtime(path));
        EXPECT_EQ(r->rescache().size(), 0u);
        EXPECT_EQ(r->get_resources(kNewHost, "prod", "*")->at("PATH_AMBIENTE"), "/srv/t");
        EXPECT_EQ(r->get_resources("own", "prod", "*")->at("PATH_AMBIENTE"), "/srv/own");
    }
}

TEST(ResourceAdmin, AddWithABadFileChangesNothing) {
    ResourcesFixture f;
    f.put(f.own_file, kOwnDb);
    auto r = f.make();
    const std::string config_before = slurp(f.config_file);
    const json::object db_before = *r->resources();
    struct Case {
        std::string text;  // empty: no file
        std::string error_prefix;
    } cases[] = {
        {"", "OSError: "},
        {"{\"t\": ", "JsonParseError: "},
        {"\"t\"", "ResourceError: Invalid resource database"},
        {R"({"t": []})", "ResourceError: Invalid resource database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = f.dir.file("etc/beta.json");
        std::filesystem::remove(path);
        if (!c.text.empty()) f.dir.write("etc/beta.json", c.text);
        try {
            r->add_resource_db(kNewHost, path);
            ADD_FAILURE() << "no error";
        } catch (...) {
            std::string e = kind_and_message();
            EXPECT_EQ(e.rfind(c.error_prefix, 0), 0u) << e;
        }
        EXPECT_EQ(slurp(f.config_file), config_before);
        EXPECT_FALSE(f.config->get()->resources_db->contains(kNewHost));
        EXPECT_EQ(r->mtime(path), 0);
        EXPECT_EQ(*r->resources(), db_before);
    }
}

TEST(ResourceAdmin, AddNeedsTheRegistryAsAMap) {
    ResourcesFixture f(ResourcesSetup{.resources_db = json::value("/nonexistent/resources.json")});
    auto r = f.make();
    const std::string before = slurp(f.config_file);
    const std::string path = f.dir.write("etc/beta.json", kTenantDb);
    try {
        r->add_resource_db(kNewHost, path);
        ADD_FAILURE() << "no error";
    } catch (...) {
        EXPECT_EQ(kind_and_message(),
                  "ConfigError: Invalid 'resources_db' in '" + f.config_file + "': must be a map");
    }
    EXPECT_EQ(slurp(f.config_file), before);
    EXPECT_EQ(r->mtime(path), 0);
}

TEST(ResourceAdmin, RemoveDropsTheTenantWhileCachedEnvironmentsServeUntilExpiry) {
    for (std::int64_t autoreload : {0, 5}) {
        SCOPED_TRACE(autoreload);
        ResourcesFixture f(ResourcesSetup{.config_autoreload = autoreload});
        f.put(f.own_file, kOwnDb);
        f.put(f.tenant_file, kTenantDb);
        auto r = f.make();
        ASSERT_GT(r->mtime(f.tenant_file), 0);
        // Entries after the removed one, so that their order shows.
        r->add_resource_db(kNewHost, f.dir.write("etc/beta.json", kTenantDb));
        f.put(f.own_file, R"({"tid:late": {}})");
        r->reload_one(kNodeUrl);
        ASSERT_EQ(keys(*r->resources()),
                  (std::vector<std::string>{"tid:own", "tid:" + kTenantHost, "tid:" + kNewHost, "tid:late"}));
        const double t0 = 50'000;
        ResourceEnv cached = r->get_resources(kTenantHost, "prod", "*", t0);

        r->remove_resource_db(kTenantHost);

        // Unregistered on disk and dropped from the database; the others keep their order.
        EXPECT_EQ(keys(f.registry_on_disk()), (std::vector<std::string>{kNodeUrl, kMissingHost, kNewHost}));
        EXPECT_EQ(keys(*r->resources()),
                  (std::vector<std::string>{"tid:own", "tid:" + kNewHost, "tid:late"}));
        EXPECT_EQ(r->mtime(f.tenant_file), 0);
        // Reloaded here only without the change watcher; otherwise the watcher does it.
        EXPECT_EQ(f.config->get()->resources_db->contains(kTenantHost), autoreload != 0);

        EXPECT_EQ(r->get_resources(kTenantHost, "prod", "*", t0 + 300), cached);
        const std::string not_found = "InvalidResourceKey: TenantID or Host '" + kTenantHost + "' not found";
        for (const auto& [start, when] : {std::pair{"s", t0 + 1}, std::pair{"*", t0 + 301}}) {
            SCOPED_TRACE(start);
            try {
                r->get_resources(kTenantHost, "prod", start, when);
                ADD_FAILURE() << "no error";
            } catch (...) {
                EXPECT_EQ(kind_and_message(), not_found);
            }
        }
    }
}

TEST(ResourceAdmin, RemovingAnUnknownHostOnlyWritesBack) {
    ResourcesFixture f;
    f.put(f.own_file, kOwnDb);
    auto r = f.make();
    const json::object before = *r->resources();
    r->remove_resource_db("https://unknown.test");
    EXPECT_EQ(keys(f.registry_on_disk()), (std::vector<std::string>{kNodeUrl, kTenantHost, kMissingHost}));
    EXPECT_EQ(*r->resources(), before);
}

}  // namespace
}  // namespace korvel
