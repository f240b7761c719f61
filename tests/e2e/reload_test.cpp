// The change watcher end to end: the real server with a pool of two test workers, files changed
// on disk while calls run, the c-tree connection test through the test program, and the watcher
// switched off.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "libcommon/json_text.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// The watcher starts soon after the server instead of after 5 s.
const bool kShortStart = [] { return ::setenv("KWS_TEST_POST_INIT_DELAY", "0.2", 1) == 0; }();

constexpr int kInterval = 1;  // config_autoreload, seconds
// A change is taken in by the next pass: one interval, the pass itself and a margin for a busy
// machine.
constexpr double kReloadDeadline = kInterval + 2.0;
// A graceful restart waits for the call in flight (2 s) before that worker starts again.
constexpr double kRestartDeadline = 10;

const std::string kGraceful = "Calling pools[lang].graceful()";
const std::string kPassError = "Error in 'KorvelServer.config_autoreload_function':";

std::string detected(const std::string& path) { return "Change detected on '" + path + "', reload!"; }

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

void set_mtime(const std::string& path, std::optional<time_t> seconds) {
    struct timespec ts[2];
    for (auto& t : ts) {
        t.tv_sec = seconds.value_or(0);
        t.tv_nsec = seconds ? 0 : UTIME_NOW;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Replaced whole, as an editor saves, so that the watcher never reads half a file; `mtime` is
// given to the file before it takes the path.
void replace_file(const std::string& path, const std::string& text, std::optional<time_t> mtime = {}) {
    std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    ::chmod(tmp.c_str(), 0644);
    if (mtime) set_mtime(tmp, mtime);
    std::filesystem::rename(tmp, path);
}

// The pooled workers: the server's children that run the test worker.
std::set<pid_t> worker_pids(pid_t server) {
    std::set<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(entry.path().string() + "/stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == server && state != 'Z' &&
            stat.substr(open + 1, close - open - 1).starts_with("kws_test_"))
            out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// The names of the server's threads.
std::multiset<std::string> thread_names(pid_t server) {
    std::multiset<std::string> out;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server) + "/task", ec)) {
        std::string comm = slurp(task.path().string() + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        out.insert(comm);
    }
    return out;
}

// One installation: a tenant "https://tenant" with environment "prod" and start "s1", two pooled
// test workers that report the c-tree file they read at start, and the watcher every second.
// `adjust` edits the configuration and the tenant before the server starts.
struct Site {
    using Adjust = std::function<void(Site&, json::object& cfg, json::object& tenant)>;

    explicit Site(const Adjust& adjust = {}, std::int64_t autoreload = kInterval) : port(free_port()) {
        records = dir.path() + "/rec";
        std::filesystem::create_directories(records);
        ::chmod(records.c_str(), 0777);
        amb = dir.path() + "/env/prod";
        service("echo", "echo");
        service("slow", "record:inflight;sleep:2");
        ctree_file = dir.write("ctree.xml", "<config version=\"1\"/>");
        json::object tenant{
            {"env:prod",
             json::object{
                 {"start:*", json::object{{"urn:fsamb1", env_resource({{"PATH_AMBIENTE", amb},
                                                                       {"DEFAULT_HOST", "localhost"}})}}},
                 {"start:s1", json::object{{"urn:v", env_resource({{"START_VAR", "s1"}})}}}}}};

        config = minimal_config(dir.path(), port);
        config["config_autoreload"] = autoreload;
        config["resources_db"] = dir.file("resources.json");
        config["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
            "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
        json::object worker_env{{"KWS_TEST_ECHO_ENV", "KWS_E2E_MARK"},
                                {"KWS_TEST_SNAPSHOT_FILE", ctree_file},
                                {"KWS_TEST_RECORD_DIR", records},
                                {"CTREE_CONF", ctree_file}};
        config["kws_workers"] = json::object{{"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"},
                                                                    {}, true, 2, std::move(worker_env))}};
        if (adjust) adjust(*this, config, tenant);
        tenants = json::object{{"tid:https://tenant", std::move(tenant)}};
        resources_file = dir.write("resources.json", to_json(tenants));
        // The server runs in "bin", so that "../obj" is this installation's own.
        server = std::make_unique<KorvelProcess>(dir, config, true, dir.path() + "/bin");
        config_file = dir.file("config.json");
    }

    static json::object env_resource(json::object data) {
        return json::object{{"cls", "env"}, {"data", std::move(data)}};
    }
    void service(const std::string& name, const std::string& program) {
        dir.write("env/prod/" + name + ".json", to_json(json::object{{"program", program},
                                                                     {"encoding", "utf-8"},
                                                                     {"lang", "cobol"},
                                                                     {"wait", true},
                                                                     {"worker-timeout", 5}}));
    }
    void write_config() { replace_file(config_file, to_json(config, 4)); }
    json::object& cobol() { return config["kws_workers"].as_object()["cobol"].as_object(); }

    json::object echo(TlsClient& c, const std::string& name = "echo") {
        auto r = c.post("/www/palvows/prod/s1/" + name);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
    }
    std::string log() const { return server->output(); }
    std::set<pid_t> workers() const { return worker_pids(server->pid()); }
    // Both workers up, as the pool keeps them.
    std::set<pid_t> wait_workers() const {
        std::set<pid_t> pids;
        wait_until([&] { return (pids = workers()).size() == 2; }, 5);
        return pids;
    }

    TempDir dir{true};
    int port;
    json::object config;
    json::object tenants;
    std::string amb, records, ctree_file, resources_file, config_file;
    std::unique_ptr<KorvelProcess> server;
};

pid_t pid_of(const json::object& echo) {
    return static_cast<pid_t>(echo.at("pid").to_number<std::int64_t>());
}

// Each kind of watched file, changed while a call runs: the change is logged within one interval,
// both workers start again (the busy one after its call, which is answered), and new calls see
// the change. The cases run one after the other on one server.
TEST(Reload, EachWatchedFileReloadsAndRestartsTheWorkersGracefully) {
    struct Case {
        const char* name;
        // Makes the change; returns the path the log line names.
        std::function<std::string(Site&)> change;
        // Whether an echo answer shows the change.
        std::function<bool(const json::object& echo)> seen;
    };
    auto mark = [](const json::object& e) -> std::string {
        const json::value* v = e.at("env").as_object().if_contains("KWS_E2E_MARK");
        return v && v->is_string() ? std::string(v->get_string()) : "";
    };
    auto snapshot = [](const json::object& e) { return std::string(e.at("snapshot").as_string()); };
    std::vector<Case> cases = {
        {"configuration touched",
         [](Site& s) {
             set_mtime(s.config_file, std::nullopt);
             return s.config_file;
         },
         [](const json::object&) { return true; }},
        {"configuration edited",
         [](Site& s) {
             s.cobol()["environ"].as_object()["KWS_E2E_MARK"] = "edited";
             s.write_config();
             return s.config_file;
         },
         [&](const json::object& e) { return mark(e) == "edited"; }},
        {"c-tree file changed",
         [](Site& s) {
             replace_file(s.ctree_file, "<config version=\"2\"/>");
             return s.ctree_file;
         },
         [&](const json::object& e) { return snapshot(e) == "<config version=\"2\"/>"; }},
        {"c-tree file put back at an older time",
         [](Site& s) {
             replace_file(s.ctree_file, "<config version=\"0\"/>", std::time(nullptr) - 3600);
             return s.ctree_file;
         },
         [&](const json::object& e) { return snapshot(e) == "<config version=\"0\"/>"; }},
        {"resource file edited",
         [](Site& s) {
             s.tenants["tid:https://tenant"]
                 .as_object()["env:prod"]
                 .as_object()["start:s1"]
                 .as_object()["urn:v"] = Site::env_resource({{"START_VAR", "edited"}});
             replace_file(s.resources_file, to_json(s.tenants));
             return s.resources_file;
         },
         [](const json::object& e) { return e.at("RES").at("START_VAR") == "edited"; }},
    };

    Site site;
    ASSERT_TRUE(site.server->wait_ready()) << site.log();
    TlsClient c(site.port);
    EXPECT_EQ(site.echo(c).at("snapshot"), "<config version=\"1\"/>");
    EXPECT_EQ(site.echo(c).at("RES").at("START_VAR"), "s1");
    std::string inflight_file = site.records + "/inflight";

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::set<pid_t> before = site.wait_workers();
        ASSERT_EQ(before.size(), 2u) << site.log();
        std::size_t started = lines_of(inflight_file).size();
        auto inflight = std::async(std::launch::async, [&] {
            TlsClient slow(site.port);
            return site.echo(slow, "slow");
        });
        ASSERT_TRUE(wait_until([&] { return lines_of(inflight_file).size() > started; }, 5));

        std::string before_log = site.log();
        std::string path = tc.change(site);
        EXPECT_TRUE(
            wait_until([&] { return count(site.log(), detected(path)) > count(before_log, detected(path)); },
                       kReloadDeadline))
            << site.log();

        // Both workers are new: the idle one at once, the busy one after its call.
        std::set<pid_t> after;
        EXPECT_TRUE(wait_until(
            [&] {
                after = site.workers();
                if (after.size() != 2) return false;
                for (pid_t p : after)
                    if (before.count(p)) return false;
                return true;
            },
            kRestartDeadline))
            << site.log();
        json::object answered = inflight.get();
        ASSERT_FALSE(answered.empty());
        EXPECT_EQ(before.count(pid_of(answered)), 1u);  // served to its end by the worker it started on

        json::object e = site.echo(c);
        EXPECT_TRUE(tc.seen(e)) << to_json(e);
        EXPECT_EQ(after.count(pid_of(e)), 1u);
        EXPECT_EQ(count(site.log(), kGraceful), count(before_log, kGraceful) + 1) << site.log();
    }
    EXPECT_EQ(count(site.log(), kPassError), 0u) << site.log();
    EXPECT_EQ(site.server->stop(), 0);
}

// A configuration that fails its checks is refused at every pass: the old one stays in force and
// no worker restarts, until the file is mended.
TEST(Reload, AnInvalidConfigurationKeepsTheOldOneAndRestartsNothing) {
    Site site;
    ASSERT_TRUE(site.server->wait_ready()) << site.log();
    TlsClient c(site.port);
    std::set<pid_t> before = site.wait_workers();
    ASSERT_EQ(before.size(), 2u);

    site.cobol()["environ"].as_object()["KWS_E2E_MARK"] = "edited";
    site.config["listen_port"] = "not a port";
    site.write_config();
    // Two passes have refused it.
    ASSERT_TRUE(wait_until([&] { return count(site.log(), kPassError) >= 2; }, 2 * kReloadDeadline))
        << site.log();
    std::string log = site.log();
    EXPECT_NE(log.find("listen_port"), std::string::npos) << log;
    EXPECT_EQ(count(log, kGraceful), 0u) << log;
    EXPECT_GE(count(log, detected(site.config_file)), 2u) << log;  // tried again at every pass
    EXPECT_EQ(site.workers(), before);
    json::object e = site.echo(c);
    EXPECT_EQ(e.at("env").as_object().if_contains("KWS_E2E_MARK"), nullptr);
    EXPECT_EQ(before.count(pid_of(e)), 1u);

    site.config["listen_port"] = site.port;
    site.write_config();
    EXPECT_TRUE(wait_until(
        [&] {
            auto r = c.post("/www/palvows/prod/s1/echo");
            if (r.status != 200) return false;
            const json::value body = json::parse(r.body);
            const json::value* m = body.at("env").as_object().if_contains("KWS_E2E_MARK");
            return m && *m == "edited";
        },
        kReloadDeadline + kRestartDeadline))
        << site.log();
    EXPECT_EQ(count(site.log(), kGraceful), 1u) << site.log();
    EXPECT_EQ(site.server->stop(), 0);
}

// A FIFO in place of a watched file (made and renamed over the path, as an editor saves).
void replace_with_fifo(const std::string& path) {
    const std::string tmp = path + ".fifo";
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0) << tmp;
    std::filesystem::rename(tmp, path);
}

// Watched files that are not regular files: a FIFO as a resource file is not taken in and
// restarts nothing; a FIFO as the configuration fails each pass at once (no open waits on it),
// and the shutdown ends as ever.
TEST(Reload, FilesThatAreNotRegularNeitherBlockNorRestart) {
    // A second resource file that is missing fails every pass once the first has been looked
    // at: the error lines count the passes.
    Site site([](Site& s, json::object& cfg, json::object&) {
        cfg["resources_db"] =
            json::object{{"https://127.0.0.1:" + std::to_string(s.port) + "/", s.dir.file("resources.json")},
                         {"https://zz.test", s.dir.file("missing.json")}};
    });
    ASSERT_TRUE(site.server->wait_ready()) << site.log();
    std::set<pid_t> before = site.wait_workers();
    ASSERT_EQ(before.size(), 2u) << site.log();
    ASSERT_TRUE(wait_until([&] { return count(site.log(), kPassError) >= 1; }, 2 * kReloadDeadline))
        << site.log();

    replace_with_fifo(site.resources_file);
    const std::size_t passes = count(site.log(), kPassError);
    ASSERT_TRUE(wait_until([&] { return count(site.log(), kPassError) >= passes + 2; }, 3 * kReloadDeadline))
        << site.log();
    EXPECT_EQ(count(site.log(), detected(site.resources_file)), 0u) << site.log();
    EXPECT_EQ(count(site.log(), kGraceful), 0u) << site.log();
    EXPECT_EQ(site.workers(), before);

    replace_with_fifo(site.config_file);
    const std::string refused = "Not a regular file: '" + site.config_file + "'";
    EXPECT_TRUE(wait_until([&] { return count(site.log(), refused) >= 2; }, 3 * kReloadDeadline))
        << site.log();
    EXPECT_EQ(count(site.log(), kGraceful), 0u) << site.log();
    EXPECT_EQ(site.server->stop(), 0) << site.log();
}

// The c-tree connection test runs for every environment whose DEFAULT_HOST is "ctree" in any
// letter case, through the test program, with the test session and environment; a failed test is
// logged and restarts the workers, an answer without a verdict is logged at most once per 600 s,
// and the server goes on serving.
TEST(Reload, CtreeConnectionTestRunsWithItsEnvironmentAndItsFailureIsNotFatal) {
    const std::string pass = R"({"Response": {"result": 0}})";
    const std::string fail = R"({"Response": {"result": 1}})";
    const std::string none = R"({"Response": {}})";
    Site site([&](Site& s, json::object& cfg, json::object& tenant) {
        cfg["enable_cttest"] = true;
        s.cobol()["pool_size"] = 1;  // restarted at every pass: one is quicker
        s.cobol()["variables"] =
            json::object{{"COBOL_VAR", "v"}, {"SHARED", "variables"}, {"FILE_STATUS_CODES", "00"}};
        for (auto [env, host, answer] : {std::tuple{"pass", "ctree", pass}, std::tuple{"fail", "CTree", fail},
                                         std::tuple{"none", "cTREE", none}}) {
            tenant[std::string("env:") + env] = json::object{
                {"start:*",
                 json::object{{"urn:fsamb1", Site::env_resource({{"PG_AMBIENTE_DIR", s.dir.file(env)},
                                                                 {"DEFAULT_HOST", host},
                                                                 {"SHARED", "resource"},
                                                                 {"KWS_TEST_ANSWER", answer}})}}}};
        }
        s.dir.write("obj/KWSTEST.json",
                    to_json(json::object{{"program", "record:cttest;reply_res:KWS_TEST_ANSWER"},
                                         {"encoding", "utf-8"},
                                         {"lang", "cobol"},
                                         {"wait", true}}));
    });
    ASSERT_TRUE(site.server->wait_ready()) << site.log();
    std::string tests_file = site.records + "/cttest";
    // Two passes, three tests each, each pass ending with a restart.
    ASSERT_TRUE(
        wait_until([&] { return lines_of(tests_file).size() >= 6 && count(site.log(), kGraceful) >= 2; },
                   2 * kReloadDeadline + kRestartDeadline))
        << site.log();

    const std::string session =
        R"({"iss": "internal", "iat": 0.0, "exp": 0, "aud": "urn:palvows", "ses": {"tenantid": "xxxx", )"
        R"("sessuuid": "xxxx", "userid": 1, "username": "admin", "azieid": 1, "aziename": "gatelink", )"
        R"("environ": {"ID_USER": "admin"}}})";
    std::map<std::string, std::set<std::string>> files_by_env;
    for (const auto& line : lines_of(tests_file)) {
        json::object rec = json::parse(line).as_object();
        EXPECT_EQ(to_json(rec.at("SES")), session);
        EXPECT_EQ(rec.at("body"), "{}");
        const json::object& res = rec.at("RES").as_object();
        std::string dir(res.at("PG_AMBIENTE_DIR").as_string());
        std::string env = std::filesystem::path(dir).filename();
        std::string file(res.at("KWS_TEST_FILE_RND").as_string());
        EXPECT_TRUE(std::regex_match(file, std::regex(dir + "/KWS_TEST_[0-9A-F]{8}"))) << file;
        files_by_env[env].insert(file);
        json::object expected{{"COBOL_VAR", "v"},
                              {"SHARED", "resource"},
                              {"FILE_STATUS_CODES", "74"},
                              {"PG_AMBIENTE_DIR", dir},
                              {"DEFAULT_HOST", res.at("DEFAULT_HOST")},
                              {"KWS_TEST_ANSWER", res.at("KWS_TEST_ANSWER")},
                              {"KWS_TEST_FILE_RND", file},
                              {"CODE_PREFIX", site.dir.file("obj")},
                              {"ERRORS_OK", "1"}};
        EXPECT_EQ(res, expected) << line;
    }
    // Only the three "ctree" environments, each with a new file name at every test.
    ASSERT_EQ(files_by_env.size(), 3u);
    for (const auto& [env, files] : files_by_env) EXPECT_GE(files.size(), 2u) << env;

    std::string log = site.log();
    EXPECT_GE(count(log, "Failed c-treeRTG connection test on 'tid:https://tenant/env:fail'!"), 2u) << log;
    EXPECT_EQ(count(log, "Failed c-treeRTG connection test on 'tid:https://tenant/env:pass'!"), 0u);
    EXPECT_EQ(count(log, "Failed c-treeRTG connection test on 'tid:https://tenant/env:none'!"), 0u);
    EXPECT_EQ(count(log, "Error in server_test_ctree():"), 1u) << log;
    EXPECT_EQ(count(log, "Result: PXResult(200, " + json_quote(none) + ")"), 1u) << log;
    EXPECT_EQ(count(log, kPassError), 0u) << log;

    TlsClient c(site.port);
    EXPECT_EQ(site.echo(c).at("RES").at("START_VAR"), "s1");
    EXPECT_EQ(site.server->stop(), 0);
}

// config_autoreload 0, from the start or set by a reload: no watcher thread, and the shutdown
// goes through all its steps.
TEST(Reload, AutoreloadZeroMeansNoWatcherAndACleanShutdown) {
    struct Case {
        const char* name;
        std::int64_t autoreload;
    };
    for (const Case& tc : {Case{"off from the start", 0}, Case{"switched off by a reload", kInterval}}) {
        SCOPED_TRACE(tc.name);
        Site site({}, tc.autoreload);
        ASSERT_TRUE(site.server->wait_ready()) << site.log();
        pid_t pid = site.server->pid();
        // The post-init step has run: the batch fetcher is there.
        ASSERT_TRUE(wait_until([&] { return thread_names(pid).count("kws-fetcher") == 1; }, 5));
        if (tc.autoreload != 0) {
            ASSERT_TRUE(wait_until([&] { return thread_names(pid).count("kws-watcher") == 1; }, 5));
            site.config["config_autoreload"] = 0;
            site.write_config();
            // The pass that takes it in restarts the workers first; then the thread ends.
            EXPECT_TRUE(wait_until([&] { return thread_names(pid).count("kws-watcher") == 0; },
                                   kReloadDeadline + kRestartDeadline))
                << site.log();
            EXPECT_EQ(count(site.log(), detected(site.config_file)), 1u);
            EXPECT_EQ(count(site.log(), kGraceful), 1u);
        }
        EXPECT_EQ(thread_names(pid).count("kws-watcher"), 0u);
        TlsClient c(site.port);
        EXPECT_EQ(site.echo(c).at("RES").at("START_VAR"), "s1");

        EXPECT_EQ(site.server->stop(), 0);
        std::string log = site.log();
        auto at = log.find("Shutdown: Stopping autoreload thread");
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_NE(log.find("Shutdown: Joining batch-runner threads", at), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace korvel
