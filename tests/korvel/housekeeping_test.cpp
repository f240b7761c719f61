// The change watcher's and the cache sweeper's passes, run on a server object built in-process
// over real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <filesystem>

#include "libcommon/json_text.hpp"
#include "libcommon/scope_guard.hpp"
#include "libkorvel/cache_sweeper.hpp"
#include "libkorvel/change_watcher.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/korvel_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::slurp;
using korvel::testing::TempDir;
using korvel::testing::wait_until;

void set_mtime(const std::string& path, double t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

const std::string kNodeUrl = "https://node.test/";
const std::string kGraceful = "Calling pools[lang].graceful()";
const std::string kPassError = "Error in 'KorvelServer.config_autoreload_function':";

class Housekeeping : public ::testing::Test {
  protected:
    void SetUp() override {
        t0 = std::floor(now_seconds()) - 1000;  // file times here are whole seconds
        ctree_file = dir.write("ctree.xml", "<config/>");
        res_file = dir.write("res.json", R"({"tid:t1": {}})");
        json::object cfg = korvel::testing::minimal_config(dir.path());
        cfg["node_url"] = kNodeUrl;
        cfg["resources_db"] = json::object{{kNodeUrl, res_file}};
        cfg["cache_max_entries"] = 50;
        cfg["kws_workers"] =
            json::object{{"cobol", korvel::testing::worker_entry({"/bin/false"}, {}, false, 1,
                                                                 {{"CTREE_CONF", ctree_file}})}};
        config_file = dir.write("config.json", to_json(cfg, 4));
        for (const auto& f : {ctree_file, res_file, config_file}) set_mtime(f, t0);
        ::testing::internal::CaptureStdout();
        // One server at a time: each holds its node's identity.
        server.reset();
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", config_file});
        ::testing::internal::GetCapturedStdout();
        watcher = std::make_unique<ChangeWatcher>(*server);
    }
    void TearDown() override { watcher.reset(); }

    // Edits the configuration file and gives it the time `t`.
    void edit_config(const std::function<void(json::object&)>& edit, double t) {
        json::object o = json::parse(slurp(config_file)).as_object();
        edit(o);
        dir.write("config.json", to_json(o, 4));
        set_mtime(config_file, t);
    }
    double pass() {
        ::testing::internal::CaptureStdout();
        double pause = watcher->config_autoreload_function();
        ::testing::internal::GetCapturedStdout();
        return pause;
    }
    // The log folds a block repeated within a second into a count; reopening writes the count out.
    std::string log() const {
        server->server_log().reopen();
        return slurp(server->server_log().path());
    }
    static std::string detected(const std::string& path) {
        return "Change detected on '" + path + "', reload!";
    }

    TempDir dir;
    double t0 = 0;
    std::string ctree_file, res_file, config_file;
    std::unique_ptr<KorvelServer> server;
    std::unique_ptr<ChangeWatcher> watcher;
};

TEST_F(Housekeeping, AnEditedConfigurationIsReloadedOnceAndThePoolsRestart) {
    EXPECT_EQ(pass(), 0);  // the test configuration has the watcher off: a pass ends it
    EXPECT_EQ(count(log(), "Change detected"), 0u);

    edit_config(
        [](json::object& o) {
            o["res_timeout"] = 120;
            o["config_autoreload"] = 7;
        },
        t0 + 10);
    EXPECT_EQ(pass(), 7);
    EXPECT_EQ(count(log(), detected(config_file)), 1u);
    EXPECT_EQ(count(log(), kGraceful), 1u);
    EXPECT_EQ(server->config().get()->res_timeout, 120);
    EXPECT_EQ(server->config().conf_mtime(), t0 + 10);

    pass();  // nothing changed since
    EXPECT_EQ(count(log(), "Change detected"), 1u);
    EXPECT_EQ(count(log(), kGraceful), 1u);
}

TEST_F(Housekeeping, AConfigurationThatFailsItsChecksIsRefusedUntilMended) {
    edit_config(
        [](json::object& o) {
            o["listen_port"] = "not a port";
            o["res_timeout"] = 120;
        },
        t0 + 10);
    for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        pass();
        std::string text = log();
        EXPECT_EQ(count(text, kPassError), attempt);  // tried again at every pass
        EXPECT_NE(text.find("listen_port"), std::string::npos) << text;
        EXPECT_EQ(count(text, kGraceful), 0u);  // no worker restarts on a refused file
        EXPECT_EQ(server->config().get()->res_timeout, 300);
        EXPECT_EQ(server->config().get()->listen_port, 8443);
        EXPECT_EQ(server->config().conf_mtime(), t0);
    }
    edit_config([](json::object& o) { o["listen_port"] = 8443; }, t0 + 20);
    pass();
    EXPECT_EQ(server->config().get()->res_timeout, 120);
    EXPECT_EQ(count(log(), kGraceful), 1u);
}

TEST_F(Housekeeping, TheCtreeFileCountsAsChangedAlsoAtAnOlderTime) {
    set_mtime(ctree_file, t0 - 100);
    pass();
    EXPECT_EQ(count(log(), detected(ctree_file)), 1u);
    EXPECT_EQ(count(log(), kGraceful), 1u);
    pass();
    EXPECT_EQ(count(log(), detected(ctree_file)), 1u);
}

TEST_F(Housekeeping, ResourceFilesEditedOrNewlyRegisteredAreLoadedInTheSamePass) {
    dir.write("res.json", R"({"tid:t1": {}, "tid:t2": {}})");
    set_mtime(res_file, t0 + 10);
    pass();
    EXPECT_EQ(count(log(), detected(res_file)), 1u);
    EXPECT_TRUE(server->resources().resources()->contains("tid:t2"));
    EXPECT_EQ(count(log(), kGraceful), 1u);

    std::string other = dir.write("other.json", R"({"tid:t3": {}})");
    edit_config(
        [&](json::object& o) {
            o["resources_db"] = json::object{{kNodeUrl, res_file}, {"https://b", other}};
        },
        t0 + 20);
    pass();
    EXPECT_EQ(count(log(), detected(other)), 1u);
    EXPECT_GT(server->resources().mtime(other), 0);
    EXPECT_EQ(server->resources().resources()->size(), 3u);
    EXPECT_EQ(count(log(), kGraceful), 2u);
}

TEST_F(Housekeeping, AMissingResourceFileEndsEveryPassBeforeTheRestart) {
    std::string missing = dir.file("missing.json");
    edit_config(
        [&](json::object& o) {
            o["resources_db"] = json::object{{kNodeUrl, res_file}, {"https://b", missing}};
        },
        t0 + 10);
    pass();
    pass();
    std::string text = log();
    EXPECT_EQ(count(text, detected(config_file)), 1u);
    EXPECT_EQ(count(text, kPassError), 2u);
    EXPECT_NE(text.find(missing), std::string::npos);
    EXPECT_EQ(count(text, kGraceful), 0u);
}

TEST_F(Housekeeping, EveryCacheTakesItsBoundFromTheConfiguration) {
    auto bounds = [&] {
        return std::vector<std::size_t>{server->resources().rescache().max_entries(),
                                        server->service_cache().cached_service().max_entries(),
                                        server->sessions().cached_bearer_sessions().max_entries(),
                                        server->sessions().cached_gatelink_sessions().max_entries()};
    };
    EXPECT_EQ(bounds(), std::vector<std::size_t>(4, 50));
    auto& rescache = server->resources().rescache();
    auto& services = server->service_cache().cached_service();
    auto& bearer = server->sessions().cached_bearer_sessions();
    auto& portal = server->sessions().cached_gatelink_sessions();
    auto sizes = [&] {
        return std::vector<std::size_t>{rescache.size(), services.size(), bearer.size(), portal.size()};
    };
    // Distinct keys past the bound: each cache stays at it.
    for (int i = 0; i < 80; ++i) {
        std::string k = std::to_string(i);
        rescache.store({"tid:t1", "env:" + k, "*"}, nullptr);
        services.store({"/amb", k + ".json"}, nullptr);
        bearer.store({"host" + k, "Bearer x"}, nullptr);
        portal.store({"host", "glsid_" + k + "=1"}, nullptr);
    }
    EXPECT_EQ(sizes(), std::vector<std::size_t>(4, 50));
    edit_config([](json::object& o) { o["cache_max_entries"] = 5; }, t0 + 10);
    pass();
    EXPECT_EQ(bounds(), std::vector<std::size_t>(4, 5));
    EXPECT_TRUE(bearer.lookup({"host79", "Bearer x"}));  // the newest stay
    EXPECT_EQ(sizes(), std::vector<std::size_t>(4, 5));
}

TEST_F(Housekeeping, TheSweeperDropsEachCacheByItsOwnLifetime) {
    // res_timeout 300 for environments and descriptors, auth_cache_timeout 60 for sessions.
    double now = now_seconds();
    auto& rescache = server->resources().rescache();
    auto& services = server->service_cache().cached_service();
    auto& bearer = server->sessions().cached_bearer_sessions();
    auto& portal = server->sessions().cached_gatelink_sessions();
    rescache.store({"tid:t1", "env:a", "*"}, nullptr, now - 200);
    rescache.store({"tid:t1", "env:b", "*"}, nullptr, now - 400);
    services.store({"/amb", "a.json"}, nullptr, now - 200);
    services.store({"/amb", "b.json"}, nullptr, now - 400);
    services.store({"/amb", "kept.json"}, nullptr, 0);  // stored at time 0: always kept
    bearer.store({"h", "a"}, nullptr, now - 30);
    bearer.store({"h", "b"}, nullptr, now - 200);
    portal.store({"h", "a"}, nullptr, now - 30);
    portal.store({"h", "b"}, nullptr, now - 200);

    CacheSweeper sweeper(*server);
    // An interval of 0 (here the default) while the sweeper runs: a pause of 1 s.
    EXPECT_EQ(sweeper.cache_cleanup_function(), 1.0);
    EXPECT_TRUE(rescache.lookup({"tid:t1", "env:a", "*"}));
    EXPECT_FALSE(rescache.lookup({"tid:t1", "env:b", "*"}));
    EXPECT_TRUE(services.lookup({"/amb", "a.json"}));
    EXPECT_FALSE(services.lookup({"/amb", "b.json"}));
    EXPECT_TRUE(services.lookup({"/amb", "kept.json"}));
    for (auto* sessions : {&bearer, &portal}) {
        EXPECT_TRUE(sessions->lookup({"h", "a"}));
        EXPECT_FALSE(sessions->lookup({"h", "b"}));
    }

    // A reload that changes a lifetime takes effect at the next pass.
    server->config().update([](json::object& o) {
        o["auth_cache_timeout"] = 10;
        o["cache_cleanup_interval"] = 3;
    });
    EXPECT_EQ(sweeper.cache_cleanup_function(), 3.0);
    EXPECT_FALSE(bearer.lookup({"h", "a"}));
    EXPECT_FALSE(portal.lookup({"h", "a"}));
}

// The sweeper on its own thread drops stale entries pass after pass; an interval set to 0 by a
// reload while it runs keeps it sweeping with a pause of 1 s, until it is stopped.
TEST_F(Housekeeping, TheSweeperThreadGoesOnWhenAReloadSetsItsIntervalTo0) {
    auto& services = server->service_cache().cached_service();
    auto& bearer = server->sessions().cached_bearer_sessions();
    server->config().update([](json::object& o) { o["cache_cleanup_interval"] = 1; });
    CacheSweeper sweeper(*server);
    sweeper.start();
    for (std::int64_t interval : {1, 0}) {
        SCOPED_TRACE(interval);
        server->config().update([&](json::object& o) { o["cache_cleanup_interval"] = interval; });
        double now = now_seconds();
        services.store({"/amb", "stale.json"}, nullptr, now - 400);  // res_timeout 300
        bearer.store({"h", "stale"}, nullptr, now - 100);            // auth_cache_timeout 60
        bearer.store({"h", "fresh"}, nullptr, now);
        EXPECT_TRUE(wait_until(
            [&] {
                return !services.lookup({"/amb", "stale.json"}) && !bearer.lookup({"h", "stale"});
            },
            5));
        EXPECT_TRUE(bearer.lookup({"h", "fresh"}));
        EXPECT_TRUE(sweeper.running());
    }
    sweeper.stop();
    EXPECT_FALSE(sweeper.running());
}

// The c-tree connection test's own failures, with the cobol worker disabled: the pass ends at an
// environment that cannot be tested; a test that cannot run is logged and restarts nothing.
TEST_F(Housekeeping, CtreeTestFailuresAreLoggedAndRestartNothing) {
    // The test descriptor is looked for at "../obj" from the working folder.
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::current_path(dir.file("bin"));
    ScopeGuard back([&] { std::filesystem::current_path(cwd); });

    edit_config(
        [](json::object& o) {
            o["enable_cttest"] = true;
            o["config_autoreload"] = 7;  // a watcher that stays on
        },
        t0 + 10);
    pass();

    auto fsamb1 = [](json::object data) {
        return json::object{{"urn:fsamb1", json::object{{"cls", "env"}, {"data", std::move(data)}}}};
    };
    struct Case {
        const char* name;
        json::object base;  // the environment's "start:*"
        bool descriptor;
        std::string line;   // the line looked for
        std::size_t lines;  // how often it is written in three passes
        bool pass_error;
        std::string detail;  // the error text names it
    };
    const std::string create_error = "Error creating service for KWSTEST.json:";
    const std::string test_error = "Error in 'KorvelServer.server_test_ctree':";
    std::vector<Case> cases = {
        {"no c-tree resource", {}, false, kPassError, 3, true},
        {"no DEFAULT_HOST", fsamb1({{"PG_AMBIENTE_DIR", "/d"}}), false, kPassError, 3, true,
         "'DEFAULT_HOST' missing"},
        {"another host", fsamb1({{"DEFAULT_HOST", "sqlserver"}}), false, "KWSTEST", 0, false},
        // Not limited: written at every pass.
        {"no test descriptor", fsamb1({{"DEFAULT_HOST", "ctree"}, {"PG_AMBIENTE_DIR", "/d"}}), false,
         create_error, 3, false},
        // At most once per 600 s.
        {"no pool for its language", fsamb1({{"DEFAULT_HOST", "CTREE"}, {"PG_AMBIENTE_DIR", "/d"}}), true,
         test_error, 1, false},
    };
    double t = t0 + 100;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        watcher = std::make_unique<ChangeWatcher>(*server);  // with a rate limit of its own
        if (tc.descriptor)
            dir.write("obj/KWSTEST.json",
                      R"({"program": "x", "encoding": "utf-8", "lang": "cobol", "wait": true})");
        else
            std::filesystem::remove(dir.file("obj/KWSTEST.json"));
        dir.write(
            "res.json",
            to_json(json::object{{"tid:t1", json::object{{"env:a", json::object{{"start:*", tc.base}}}}}}));
        set_mtime(res_file, t += 10);
        std::string before = log();
        for (int i = 0; i < 3; ++i) {
            pass();
            log();  // writes out a folded repeat, so that each pass's lines are counted
        }
        std::string after = log();
        EXPECT_EQ(count(after, tc.line) - count(before, tc.line), tc.lines) << after.substr(before.size());
        EXPECT_EQ(count(after, kPassError) - count(before, kPassError), tc.pass_error ? 3u : 0u);
        // Only the first pass, which loads the edited resource file, restarts the workers; a pass
        // that fails restarts nothing.
        EXPECT_EQ(count(after, kGraceful) - count(before, kGraceful), tc.pass_error ? 0u : 1u);
        EXPECT_EQ(count(after, "Failed c-treeRTG"), 0u);
        EXPECT_NE(after.find(tc.detail, before.size()), std::string::npos);
    }
}

}  // namespace
}  // namespace korvel
