// The change watcher's and the cache sweeper's passes, run on a server object built in-process
// over real files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cmath>

#include "libcommon/json_text.hpp"
#include "libkorvel/cache_sweeper.hpp"
#include "libkorvel/change_watcher.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::slurp;
using korvel::testing::TempDir;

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
    auto& bearer = server->sessions().cached_bearer_sessions();
    for (int i = 0; i < 20; ++i) bearer.store({"host" + std::to_string(i), "Bearer x"}, nullptr);
    edit_config([](json::object& o) { o["cache_max_entries"] = 5; }, t0 + 10);
    pass();
    EXPECT_EQ(bounds(), std::vector<std::size_t>(4, 5));
    EXPECT_EQ(bearer.size(), 5u);
    EXPECT_TRUE(bearer.lookup({"host19", "Bearer x"}));  // the newest stay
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

}  // namespace
}  // namespace korvel
