// Service calls end to end over TLS with the test worker program in a pool of two.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>
#include <set>

#include "libcommon/base64.hpp"
#include "libcommon/json_text.hpp"
#include "support/https_stub.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

json::object test_worker(bool enabled, int pool_size, const std::string& program) {
    // The echo answers report the channel password, so that tests can look for it elsewhere.
    return worker_entry({program}, {}, enabled, pool_size,
                        json::object{{"KWS_TEST_ECHO_ENV", "KWS_0MQ_UUID"}});
}

// One installation: a tenant "https://tenant" with environment "prod", start "s1", and the
// descriptors the tests call.
struct Installation {
    explicit Installation(bool debug, std::int64_t batch_latency = 0, json::object limits = {},
                          const HttpsStub* portal = nullptr, std::int64_t config_autoreload = 0,
                          json::object settings = {})
        : port(free_port()) {
        std::string env = dir.path() + "/env/prod";
        auto svc = [&](const std::string& name, json::object extra) {
            json::object d{{"program", "echo"}, {"encoding", "utf-8"},          {"lang", "cobol"},
                           {"wait", true},      {"content-type", "text/plain"}, {"worker-timeout", 1}};
            for (auto& kv : extra) d[kv.key()] = kv.value();
            dir.write("env/prod/" + name + ".json", to_json(d));
        };
        svc("echo", {});
        svc("orders/list", {});
        svc("waitone", {{"wait", 1}});  // any value counts by its truth
        svc("notfound", {{"program", "status:404;reply:{\"missing\": true}"}});
        svc("slow", {{"program", "sleep:30"}, {"worker-timeout", 0.2}});
        svc("die", {{"program", "exit:3"}});
        svc("nocontent", {{"program", "status:204;reply:"}});
        svc("interim", {{"program", "status:102;reply:x"}});
        svc("disabled", {{"lang", "rexx"}});
        svc("admins", {{"audience", json::array{"urn:kwsadmin"}}});
        svc("batch", {{"wait", false}, {"batch-maxvalue", 10}, {"content-type", "application/json"}});
        json::object tenant = json::parse(R"({"env:prod": {
            "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                          env + R"("}}},
            "start:s1": {"urn:v": {"cls": "env", "data": {"START_VAR": "s1"}}}},
            "env:test": {"start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                          env + R"("}}},
            "start:s1": {}}})")
                                  .as_object();
        dir.write("resources.json", to_json(json::object{{"tid:https://tenant", tenant}}));

        auto cfg = minimal_config(dir.path(), port);
        cfg["kws_debug"] = debug;
        cfg["resources_db"] = dir.file("resources.json");
        cfg["batch_latency"] = batch_latency;
        cfg["config_autoreload"] = config_autoreload;
        if (!limits.empty()) cfg["batch_limits"] = limits;
        for (const auto& kv : settings) cfg[kv.key()] = kv.value();
        std::string worker = binary_dir() + "/bin/kws_test_worker";
        cfg["kws_workers"] =
            json::object{{"cobol", test_worker(true, 2, worker)}, {"rexx", test_worker(false, 1, worker)}};
        if (portal)
            cfg["kws_auth_glsid"] = portal->url("/portal");
        else
            cfg["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
                "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
        config = cfg;
        server = std::make_unique<KorvelProcess>(dir, cfg);
    }

    TempDir dir{true};
    int port;
    json::object config;
    std::unique_ptr<KorvelProcess> server;
};

TEST(Palvows, WaitingCallsAndTheirErrors) {
    Installation inst(/*debug=*/false);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    TlsClient c(inst.port);

    auto r = c.post("/www/palvows/prod/s1/echo", R"({"q": 1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(*r.header("Content-Type"), "text/plain; charset=utf-8");
    auto echo = json::parse(r.body).as_object();
    EXPECT_EQ(echo.at("body"), R"({"q": 1})") << r.body;
    EXPECT_EQ(echo.at("RES").at("START_VAR"), "s1");
    EXPECT_EQ(echo.at("SES").at("ses").at("tenantid"), "t1");
    EXPECT_EQ(echo.at("SVC").at("program"), "echo");

    // The channel password reaches the worker's environment and nothing else: not the log, not
    // the status file, not the console.
    std::string password(echo.at("env").at("KWS_0MQ_UUID").as_string());
    ASSERT_EQ(password.size(), 36u);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(inst.dir.path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(slurp(entry.path().string()).find(password), std::string::npos) << entry.path();
    }

    r = c.post("/www/palvows/prod/s1/waitone", R"({"q": 2})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("body"), R"({"q": 2})") << r.body;

    r = c.post("/www/palvows/prod/s1/notfound");
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, R"({"missing": true})");

    r = c.post("/www/palvows/prod/s1/slow");
    EXPECT_EQ(r.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(r.body, R"({"Exception": "INTERNAL_ERROR", "Message": "WORKER_TIMEOUT", "Language": "cobol", )"
                      R"("Program": "sleep:30"})");

    r = c.post("/www/palvows/prod/s1/die");
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, R"({"Exception": "INTERNAL_ERROR", "Message": "WORKER_ERROR", "Language": "cobol", )"
                      R"("Program": "exit:3"})");
    // Both workers serve again: the one that died was restarted.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.post("/www/palvows/prod/s1/echo").status, 200);

    // 204 carries no body framing; the connection goes on with the next request. An interim status
    // cannot end a request.
    r = c.post("/www/palvows/prod/s1/nocontent");
    EXPECT_EQ(r.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(c.post("/www/palvows/prod/s1/interim").status, 500);
    EXPECT_EQ(c.post("/www/korvelws/node/ping").status, 200);

    r = c.post("/www/palvows/prod/s1/disabled");
    EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(r.body,
              R"({"Exception": "INTERNAL_ERROR", "Message": "UNHANDLED_EXCEPTION", "Language": "rexx", )"
              R"("Program": "echo"})");
    EXPECT_NE(inst.server->output().find("Error: UnhandledException!"), std::string::npos);

    r = c.post("/www/palvows/prod/s1/nothing");
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(c.post("/www/palvows/prod/s1").status, 400);
    // An unknown environment fails the resolution: 500 at the entry point.
    EXPECT_EQ(c.post("/www/palvows/nope/s1/echo").status, 500);
    EXPECT_EQ(inst.server->stop(), 0);
}

TEST(Palvows, DebugModeDetails) {
    Installation inst(/*debug=*/true);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    TlsClient c(inst.port);
    auto r = c.post("/www/palvows/prod/s1/nothing");
    EXPECT_EQ(r.status, 404);
    auto b = json::parse(r.body).as_object();
    EXPECT_EQ(b.at("Exception"), "INVALID_SERVICE_DESCRIPTOR");
    EXPECT_NE(std::string(b.at("Details").as_string()).find("JSON_NOT_FOUND"), std::string::npos);

    r = c.post("/www/palvows/prod/s1/admins");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body,
              R"({"Exception": "INVALID_AUDIENCE", "Details": "Session audience 'urn:palvows' not in )"
              R"('urn:kwsadmin' for service 'admins.json'"})");

    r = c.post("/www/palvows/prod/s1/disabled");
    b = json::parse(r.body).as_object();
    EXPECT_NE(std::string(b.at("Traceback").as_string()).find("rexx"), std::string::npos);
    std::string log = inst.server->output();
    EXPECT_NE(log.find("PalvoWS Worker:"), std::string::npos);
    EXPECT_EQ(inst.server->stop(), 0);
}

TEST(Palvows, BatchServiceIsQueuedAsTheRecordSays) {
    json::object limits = json::parse(R"({"scheduled": {"user": 2}})").as_object();
    // Nothing runs the batches, so that the records stay as queued: the memory guard holds every
    // start back (no machine has this much memory free).
    json::object no_runs{{"batch_spawn_min_men", std::numeric_limits<std::int64_t>::max()}};
    Installation inst(/*debug=*/false, /*batch_latency=*/1, limits, nullptr, 0, no_runs);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    TlsClient c(inst.port);
    std::string body = std::string(100, 'b');
    auto r = c.post("/www/palvows/prod/s1/batch", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = json::parse(r.body).as_object();
    std::string uuid(a.at("UUID").as_string());
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '1');
    std::string svc_json = inst.dir.path() + "/env/prod/batch.json";
    EXPECT_EQ(r.body, "{\"" + uuid + "\": {\"Language\": \"cobol\", \"Service\": \"" + svc_json +
                          "\", \"Status\": \"SCHEDULED\"}, \"Message\": \"STARTED\", \"UUID\": \"" + uuid +
                          "\", \"Language\": \"cobol\", \"Service\": \"echo\"}");

    auto queue =
        json::parse(slurp(inst.dir.file("kws_shared.json"))).as_object().at("batch_queue").as_array();
    ASSERT_EQ(queue.size(), 1u);
    const auto& b = queue[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : b) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "session", "service", "path", "selector", "request",
                                              "resenv", "status", "progress", "start_time", "node_url",
                                              "node_uuid", "node_life", "exception", "traceback", "end_time",
                                              "retcode", "response"}));
    EXPECT_EQ(b.at("uuid").as_string(), uuid);
    EXPECT_EQ(b.at("status"), "scheduled");
    EXPECT_EQ(b.at("path"), "/www/palvows/prod/s1/batch");
    EXPECT_EQ(to_json(b.at("selector")), R"(["palvows", "prod", "s1", "batch"])");
    EXPECT_EQ(to_json(b.at("progress")), R"({"min": 0, "max": 10, "value": -1})");
    EXPECT_EQ(b.at("request").at("content-type"), "application/json");
    EXPECT_EQ(b.at("request").at("bytes").as_string(), base64_encode_mime(body));
    EXPECT_EQ(b.at("session").at("ses").at("userid"), 7);
    EXPECT_EQ(b.at("resenv").at("START_VAR"), "s1");
    EXPECT_TRUE(b.at("end_time").is_null());

    // The user's schedule limit is 2: the third is refused.
    EXPECT_EQ(c.post("/www/palvows/prod/s1/batch").status, 200);
    r = c.post("/www/palvows/prod/s1/batch");
    EXPECT_EQ(r.status_line, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(r.body, R"({"Exception": "TO_MANY_BATCHES"})");
    EXPECT_EQ(inst.server->stop(), 0);
}

TEST(Palvows, AudienceRules) {
    // The portal stub hands out one session per cookie name, each with its own "aud".
    struct Case {
        const char* name;
        json::value aud;
        const char* path;
        int status;
    };
    std::vector<Case> cases = {
        {"env pattern admits every start and service", "path://prod", "prod/s1/orders/list", 200},
        {"env pattern refuses another env", "path://prod", "test/s1/echo", 401},
        {"start pattern", "path://prod/s2", "prod/s1/echo", 401},
        {"service pattern admits only that service", "path://prod/*/orders/list", "prod/s1/orders/list", 200},
        {"service pattern refuses another", "path://prod/*/orders/list", "prod/s1/echo", 401},
        {"no partial match", "path://prod/*/orders", "prod/s1/orders/list", 401},
        {"path pattern ignores the descriptor's list", "path://*/s1", "prod/s1/admins", 200},
        {"bare prefix is malformed", "path://", "prod/s1/echo", 401},
        {"trailing slash is malformed", "path://prod/", "prod/s1/echo", 401},
        {"listed audience", "urn:palvows", "prod/s1/echo", 200},
        {"unlisted audience", "urn:palvows", "prod/s1/admins", 401},
        {"array is compared whole", json::array{"urn:palvows"}, "prod/s1/echo", 401},
        {"absent audience", nullptr, "prod/s1/echo", 401},
    };
    TempDir stub_dir(true);
    HttpsStub stub(stub_dir);
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    json::object answers;
    for (size_t i = 0; i < cases.size(); ++i) {
        json::object session{{"iss", "https://tenant"}, {"ses", json::object{{"tenantid", "t1"}}}};
        if (!cases[i].aud.is_null()) session["aud"] = cases[i].aud;
        answers["glsid_" + std::to_string(i)] = json::object{{"body", to_json(session)}};
    }
    stub.set_routes(json::object{{"/portal", json::object{{"by", "cookie"}, {"answers", answers}}}});
    Installation inst(/*debug=*/false, 0, {}, &stub);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    TlsClient c(inst.port);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto r = c.post(std::string("/www/palvows/") + cases[i].path, "{}",
                        {{"Cookie", "glsid_" + std::to_string(i) + "=1"}});
        EXPECT_EQ(r.status, cases[i].status) << r.body;
        if (cases[i].status == 401) {
            EXPECT_EQ(r.body, R"({"Exception": "INVALID_AUDIENCE"})");
        }
    }
    EXPECT_EQ(inst.server->stop(), 0);
}

// A descriptor reached through ".." runs from the folder it was found in; a configuration edited
// while the server runs is taken in by the change watcher and the workers restart with it.
TEST(Palvows, AnEditedConfigurationReachesRestartedWorkers) {
    Installation inst(/*debug=*/false, 0, {}, nullptr, /*config_autoreload=*/1);
    ASSERT_TRUE(inst.server->wait_ready()) << inst.server->output();
    TlsClient c(inst.port);

    std::set<std::int64_t> before;
    for (const char* path : {"echo", "q1/../x/../echo", "orders/../echo"}) {
        auto r = c.post(std::string("/www/palvows/prod/s1/") + path);
        ASSERT_EQ(r.status, 200) << path << ": " << r.body;
        auto echo = json::parse(r.body).as_object();
        EXPECT_EQ(echo.at("SVC").at("_service_json"), json::value(inst.dir.file("env/prod/echo.json")))
            << path;
        before.insert(echo.at("pid").to_number<std::int64_t>());
    }

    json::object cfg = inst.config;
    auto& cobol = cfg["kws_workers"].as_object()["cobol"].as_object();
    cobol["environ"] =
        json::object{{"KWS_TEST_ECHO_ENV", "KWS_0MQ_UUID,KWS_E2E_MARK"}, {"KWS_E2E_MARK", "edited"}};
    std::string path = inst.dir.write("config.json", to_json(cfg, 4));
    ::chmod(path.c_str(), 0666);

    // Idle workers restart at once; every answer on the way is a 200.
    bool edited = wait_until(
        [&] {
            auto r = c.post("/www/palvows/prod/s1/echo");
            EXPECT_EQ(r.status, 200) << r.body;
            if (r.status != 200) return false;
            auto echo = json::parse(r.body).as_object();
            const auto* mark = echo.at("env").as_object().if_contains("KWS_E2E_MARK");
            if (!mark) return false;
            EXPECT_EQ(before.count(echo.at("pid").to_number<std::int64_t>()), 0u);
            return *mark == "edited";
        },
        10);
    EXPECT_TRUE(edited) << inst.server->output();
    std::string out = inst.server->output();
    EXPECT_NE(out.find("Change detected on '" + path + "', reload!"), std::string::npos) << out;
    EXPECT_NE(out.find("Calling pools[lang].graceful()"), std::string::npos) << out;
    EXPECT_EQ(inst.server->stop(), 0);
}

}  // namespace
}  // namespace korvel
