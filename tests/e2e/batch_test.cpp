// Batches end to end: queued through the service call, run by the fetcher on a batch worker of
// their own (the test worker), followed, fetched and cancelled through the batch endpoints, on
// one node and on two nodes sharing one folder.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "libcommon/json_text.hpp"
#include "libcommon/scope_guard.hpp"
#include "support/jwt_signer.hpp"
#include "support/korvel_process.hpp"
#include "support/postgres_server.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// The fetcher starts soon after the server instead of after 5 s.
const bool kShortStart = [] { return ::setenv("KWS_TEST_POST_INIT_DELAY", "0.2", 1) == 0; }();

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Whether a process is still there (a zombie counts as gone).
bool alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::vector<pid_t> started_pids(const std::string& file) {
    std::vector<pid_t> out;
    std::istringstream in(slurp(file));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

/// One node: the tenants "https://tenant", "https://ta" and "https://tb" with environment "prod",
/// start "s1", the batch services below, the test worker as language "cobol" (one pooled worker),
/// a language "broken" whose batch command does not exist and a language "mute" whose batch
/// worker never comes online. `shared` names the shared folder (own folder when empty), where
/// the folder "marks" gets one file per run of a "short" or "gate" batch, named by its body.
/// With `jwt`, callers bring bearers signed by it instead of the development session.
struct Node {
    explicit Node(const std::string& shared = "", json::object limits = {}, const std::string& cert_from = "",
                  const JwtSigner* jwt = nullptr, const std::function<void(json::object&)>& edit = {})
        : port(free_port()) {
        std::string env = dir.path() + "/env/prod";
        marks = (shared.empty() ? dir.path() : shared) + "/marks";
        ::mkdir(marks.c_str(), 0777);
        ::chmod(marks.c_str(), 0777);
        auto svc = [&](const std::string& name, const std::string& program, json::object extra = {}) {
            json::object d{{"program", program},   {"encoding", "utf-8"},  {"lang", "cobol"},
                           {"wait", false},        {"batch-maxvalue", 10}, {"content-type", "text/plain"},
                           {"worker-timeout", 20}, {"request-size", 64}};
            for (auto& kv : extra) d[kv.key()] = kv.value();
            dir.write("env/prod/" + name + ".json", to_json(d));
        };
        svc("steps", "progress:1;progress:2;progress:3;sleep:0.8;reply:all done");
        svc("steps2", "progress:1;sleep:2;reply:done later");
        svc("fails", "traceback:ZeroDivisionError");
        svc("err500", "status:500;reply:{\"bad\": 1}");
        svc("slow", "sleep:30", {{"worker-timeout", 0.5}});
        svc("long", "progress:1;sleep:60");
        svc("broken", "echo", {{"lang", "broken"}});
        svc("mute", "echo", {{"lang", "mute"}});
        svc("short", "mark;sleep:0.01;reply:ok");
        svc("gate", "mark;progress:1;sleep:60");
        json::object tenant = json::parse(R"({"env:prod": {
            "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                          env + R"("}}},
            "start:s1": {}}})")
                                  .as_object();
        dir.write("resources.json", to_json(json::object{{"tid:https://tenant", tenant},
                                                         {"tid:https://ta", tenant},
                                                         {"tid:https://tb", tenant}}));
        if (!cert_from.empty()) {
            dir.write("crt.pem", slurp(cert_from + "/crt.pem"));
            dir.write("key.pem", slurp(cert_from + "/key.pem"));
            ::chmod(dir.file("key.pem").c_str(), 0644);
            ::chmod(dir.file("crt.pem").c_str(), 0644);
        } else {
            // An IP address in the certificate's names, so that the other node can verify it.
            run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         dir.file("key.pem"), "-out", dir.file("crt.pem"), "-days", "2", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
            ::chmod(dir.file("key.pem").c_str(), 0644);
            ::chmod(dir.file("crt.pem").c_str(), 0644);
        }
        auto cfg = minimal_config(dir.path(), port);
        cfg["resources_db"] = dir.file("resources.json");
        cfg["batch_latency"] = 0;
        cfg["node_url"] = "https://127.0.0.1:" + std::to_string(port) + "/";
        cfg["node_reqs_timeout"] = 10;
        if (!shared.empty()) cfg["shared_storage"] = json::object{{"cls", "files"}, {"path", shared}};
        if (!limits.empty()) cfg["batch_limits"] = limits;
        std::string worker = binary_dir() + "/bin/kws_test_worker";
        json::object wenv{{"KWS_TEST_STARTS_FILE", dir.file("starts")}, {"KWS_TEST_MARKS", marks}};
        cfg["kws_workers"] =
            json::object{{"cobol", worker_entry({worker}, {}, true, 1, wenv)},
                         {"broken", worker_entry({worker}, {dir.file("no-such-worker")}, true, 1)},
                         {"mute", worker_entry({worker},
                                               {"/usr/bin/env", "KWS_TEST_START=never_online",
                                                "KWS_TEST_STARTS_FILE=" + dir.file("mute-starts"), worker},
                                               true, 1)}};
        if (jwt) {
            cfg["jwt_public_key_data"] = jwt->public_pem();
            cfg["max_http_bearer_size"] = 4096;
        } else {
            cfg["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
                "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
        }
        if (edit) edit(cfg);
        server = std::make_unique<KorvelProcess>(dir, cfg);
    }

    /// Queues a batch of service `name`; its UUID.
    std::string queue(TlsClient& c, const std::string& name, const std::string& body = "{}",
                      const Headers& headers = {}) {
        auto r = c.post("/www/palvows/prod/s1/" + name, body, headers);
        EXPECT_EQ(r.status, 200) << r.body << server->output();
        if (r.status != 200) return "";
        return std::string(json::parse(r.body).at("UUID").as_string());
    }

    /// Restarts the server on the same configuration and port.
    void restart() { server = std::make_unique<KorvelProcess>(dir, dir.file("config.json"), port); }

    TempDir dir{true};
    int port;
    std::string marks;
    std::unique_ptr<KorvelProcess> server;
};

json::object status_of(TlsClient& c, const std::string& uuid) {
    auto r = c.post("/www/korvelws/batch/status/" + uuid);
    if (r.status != 200) return {};
    return json::parse(r.body).at(uuid).as_object();
}

bool reaches(TlsClient& c, const std::string& uuid, const std::string& status, double seconds = 10) {
    return wait_until([&] { return status_of(c, uuid)["Status"] == json::value(status); }, seconds);
}

json::object stored(const std::string& queue_file, const std::string& uuid) {
    json::value doc = json::parse(slurp(queue_file));
    for (const auto& b : doc.at("batch_queue").as_array())
        if (b.at("uuid") == json::value(uuid)) return b.as_object();
    return {};
}

/// Every batch of the queue file by UUID (the file is replaced whole: a read sees one state).
std::map<std::string, json::object> records(const std::string& queue_file) {
    std::map<std::string, json::object> out;
    json::value doc = json::parse(slurp(queue_file));
    for (const auto& b : doc.at("batch_queue").as_array())
        out[std::string(b.at("uuid").as_string())] = b.as_object();
    return out;
}

std::string text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : ""; }

/// A bearer of tenant `tenant` (issuer "https://" + tenant) and user `user`.
Headers bearer(const JwtSigner& jwt, const std::string& tenant, int user) {
    auto now = static_cast<std::int64_t>(::time(nullptr));
    json::object claims{
        {"iss", "https://" + tenant},
        {"iat", now},
        {"exp", now + 3600},
        {"aud", "urn:palvows"},
        {"ses",
         json::object{{"tenantid", tenant}, {"userid", user}, {"azieid", 1}, {"sessuuid", "s-" + tenant}}}};
    return {{"Authorization", "Bearer " + jwt.sign(claims)}};
}

TEST(Batch, RunsToTheEndWithProgressAndEveryOutcome) {
    Node node;
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    TlsClient c(node.port);
    std::string queue = node.dir.file("kws_shared.json");

    std::string steps = node.queue(c, "steps");
    // Progress is visible while the batch runs.
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = status_of(c, steps);
            return s["Status"] == json::value("running") && s["Progress"].at("value") == json::value(3);
        },
        10))
        << node.server->output();
    auto r = c.post("/www/korvelws/batch/response", R"({"batch_uuid": ")" + steps + "\"}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"Exception": "BATCH_NOT_FINISHED", "Status": "running", "Progress": {"min": 0, )"
                      R"("max": 10, "value": 3}})");
    ASSERT_TRUE(reaches(c, steps, "finished")) << node.server->output();
    r = c.post("/www/korvelws/batch/response/" + steps, "not json: the path wins");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "all done");
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
    auto rec = stored(queue, steps);
    EXPECT_EQ(rec.at("retcode"), 200);
    EXPECT_EQ(to_json(rec.at("response").at("content-type")), "\"text/plain\"");
    EXPECT_TRUE(rec.at("end_time").is_number());

    struct Case {
        const char* service;
        const char* status;
        const char* exception;  // null: none recorded
    };
    std::vector<Case> cases = {
        {"fails", "error", "ZeroDivisionError"},
        {"err500", "finished", nullptr},
        {"slow", "cancelled", nullptr},
        {"broken", "error", "OSError"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.service);
        std::string uuid = node.queue(c, k.service);
        ASSERT_TRUE(reaches(c, uuid, k.status)) << node.server->output();
        auto b = stored(queue, uuid);
        if (k.exception) {
            EXPECT_EQ(b.at("exception"), json::value(k.exception));
            EXPECT_FALSE(b.at("traceback").is_null());
        } else {
            EXPECT_TRUE(b.at("exception").is_null());
        }
        // Every ended batch ages out: a time-out too.
        EXPECT_TRUE(b.at("end_time").is_number()) << to_json(b);
    }
    // A worker status other than 200 is stored as JSON and answered with 200.
    std::string e500 = node.queue(c, "err500");
    ASSERT_TRUE(reaches(c, e500, "finished"));
    r = c.post("/www/korvelws/batch/response/" + e500);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"bad": 1})");
    EXPECT_EQ(stored(queue, e500).at("response").at("content-type"), "application/json");

    r = c.post("/www/korvelws/batch/list");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body).as_object().size(), 6u);

    // A body over the descriptor's request size is refused and nothing is queued.
    r = c.post("/www/palvows/prod/s1/steps", "\"" + std::string(100, 'x') + "\"");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"Exception": "REQUEST_TOO_LARGE"})");
    EXPECT_EQ(json::parse(c.post("/www/korvelws/batch/list").body).as_object().size(), 6u);
    EXPECT_EQ(node.server->stop(), 0);
}

TEST(Batch, CancelScheduledAndRunningThenShutdownEndsEveryWorker) {
    // One running batch at a time on the node, so the second waits.
    Node node("", json::parse(R"({"running": {"server": 1}})").as_object());
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    TlsClient c(node.port);
    std::string queue = node.dir.file("kws_shared.json");

    std::string first = node.queue(c, "long");
    ASSERT_TRUE(reaches(c, first, "running")) << node.server->output();
    std::string second = node.queue(c, "long");
    EXPECT_EQ(status_of(c, second)["Status"], "scheduled");

    auto r = c.post("/www/korvelws/batch/cancel", R"({"batch_uuid": ")" + second + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string svc = node.dir.path() + "/env/prod/long.json";
    EXPECT_EQ(r.body, "{\"" + second + "\": {\"Language\": \"cobol\", \"Service\": \"" + svc +
                          "\", \"Status\": \"cancelled\", \"OldStatus\": \"scheduled\"}}");

    // Its call has started: the worker's error ending it is recorded.
    ASSERT_TRUE(
        wait_until([&] { return status_of(c, first)["Progress"].at("value") == json::value(1); }, 10));
    std::vector<pid_t> before = started_pids(node.dir.file("starts"));
    ASSERT_EQ(before.size(), 2u);  // the pooled worker and the batch worker
    pid_t batch_worker = before.back();
    r = c.post("/www/korvelws/batch/cancel/" + first);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"OldStatus\": \"running\""), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return !alive(batch_worker); }, 3));
    ASSERT_TRUE(reaches(c, first, "cancelled"));
    auto b = stored(queue, first);
    EXPECT_TRUE(b.at("end_time").is_number());
    EXPECT_FALSE(b.at("exception").is_null());

    // Cancel of what is no longer running, and of nothing.
    for (const std::string& uuid : {first, std::string("nope"), std::string("")}) {
        r = c.post("/www/korvelws/batch/cancel/" + uuid);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"Exception": "BATCH_NOT_FOUND", "Method": "do_batch_cancel"})");
    }

    // Shutdown with batches running: every worker ends, the server exits 0.
    std::string a = node.queue(c, "long");
    ASSERT_TRUE(reaches(c, a, "running"));
    std::vector<pid_t> all = started_pids(node.dir.file("starts"));
    EXPECT_EQ(node.server->stop(SIGTERM, 15), 0);
    for (pid_t p : all) EXPECT_FALSE(alive(p)) << p;
}

TEST(Batch, ShutdownCallsOffABatchWorkerStillStartingInsteadOfWaitingForIt) {
    Node node;
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    TlsClient c(node.port);
    std::string uuid = node.queue(c, "mute");
    // Its worker runs but never comes online: the fetcher is waiting for it.
    ASSERT_TRUE(wait_until([&] { return started_pids(node.dir.file("mute-starts")).size() == 1; }, 10))
        << node.server->output();
    pid_t worker = started_pids(node.dir.file("mute-starts")).front();
    EXPECT_EQ(node.server->stop(SIGTERM, 15), 0);
    // The shutdown did not wait out the start.
    std::string out = node.server->output();
    EXPECT_NE(
        out.find("Worker process " + std::to_string(worker) + " is not waited for: its start was called off"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("Batch '" + uuid + "' not started: the server is stopping"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed to go online"), std::string::npos) << out;
    EXPECT_FALSE(alive(worker));
    auto b = stored(node.dir.file("kws_shared.json"), uuid);
    EXPECT_EQ(b.at("status"), "error");
    EXPECT_EQ(b.at("exception"), "StartCancelled");
    EXPECT_TRUE(b.at("end_time").is_number());
}

TEST(Batch, ABatchTakenAtAnotherOnesEndButNotStartedIsCancelledOrScheduledAgainByTheShutdown) {
    Node node;
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    const std::string queue = node.dir.file("kws_shared.json");
    auto status = [&](const std::string& uuid) { return text(records(queue).at(uuid).at("status")); };
    std::string first, second;
    {
        TlsClient c(node.port);
        std::string steps = node.queue(c, "steps"), steps2 = node.queue(c, "steps2");
        ASSERT_TRUE(reaches(c, steps, "running") && reaches(c, steps2, "running")) << node.server->output();
        // The fetcher is held up by a worker that never comes online (for up to 5 s)...
        node.queue(c, "mute");
        ASSERT_TRUE(wait_until([&] { return started_pids(node.dir.file("mute-starts")).size() == 1; }, 10))
            << node.server->output();
        // ...when "steps" ends and, in the same write, takes the next batch for it.
        first = node.queue(c, "short", "first");
        ASSERT_TRUE(wait_until([&] { return status(steps) == "finished"; }, 10)) << node.server->output();
        EXPECT_EQ(status(first), "running");
        // Cancelled before its start: it ends without a worker.
        auto r = c.post("/www/korvelws/batch/cancel/" + first);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("\"OldStatus\": \"running\""), std::string::npos) << r.body;
        EXPECT_EQ(status(first), "cancelled");
        EXPECT_TRUE(records(queue).at(first).at("end_time").is_number());
        // The next end takes the next batch, and the server stops before it starts.
        second = node.queue(c, "short", "second");
        ASSERT_TRUE(wait_until([&] { return status(steps2) == "finished"; }, 10)) << node.server->output();
        EXPECT_EQ(status(second), "running");
    }
    EXPECT_EQ(node.server->stop(SIGTERM, 15), 0);
    std::string out = node.server->output();
    EXPECT_NE(out.find("Batch '" + second + "' not started: the server is stopping; scheduled again"),
              std::string::npos)
        << out;
    json::object b = stored(queue, second);
    EXPECT_EQ(b.at("status"), "scheduled");
    for (const char* key : {"start_time", "node_uuid", "node_url", "node_life", "end_time"})
        EXPECT_TRUE(b.at(key).is_null()) << key;
    EXPECT_EQ(stored(queue, first).at("status"), "cancelled");
    EXPECT_FALSE(std::filesystem::exists(node.marks + "/first"));
    EXPECT_FALSE(std::filesystem::exists(node.marks + "/second"));

    // The next life of the node runs the second, once, and never the first.
    node.restart();
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    TlsClient c(node.port);
    ASSERT_TRUE(reaches(c, second, "finished")) << node.server->output();
    EXPECT_TRUE(std::filesystem::exists(node.marks + "/second"));
    EXPECT_FALSE(std::filesystem::exists(node.marks + "/second.again"));
    EXPECT_FALSE(std::filesystem::exists(node.marks + "/first"));
    EXPECT_EQ(node.server->stop(), 0);
}

TEST(Batch, TheShippedCgiWorkerRunsAShellProgramAsABatch) {
    TempDir dir(true);
    int port = free_port();
    std::string env = dir.path() + "/env/prod";
    auto program = [&](const std::string& name, const std::string& text) {
        std::string p = dir.write("env/prod/" + name + ".sh", "#!/bin/sh\n" + text);
        ::chmod(p.c_str(), 0755);
        dir.write("env/prod/" + name + ".json", to_json(json::object{{"program", name + ".sh"},
                                                                     {"encoding", "utf-8"},
                                                                     {"lang", "shell"},
                                                                     {"wait", false},
                                                                     {"batch-maxvalue", 3},
                                                                     {"content-type", "text/plain"},
                                                                     {"worker-timeout", 20}}));
    };
    // Reports its progress, then goes on once the file "go" + its body is there.
    program("steps",
            "body=$(cat)\nfor n in 1 2 3; do echo \"progress $n\" >&3; done\n"
            "while [ ! -e \"go$body\" ]; do sleep 0.02; done\nprintf 'all done: %s' \"$body\"\n");
    program("fails", "echo 'something broke' >&2\nexit 3\n");
    dir.write("resources.json", R"({"tid:https://tenant": {"env:prod": {
        "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                    env + R"("}}}, "start:s1": {}}}})");
    auto cfg = minimal_config(dir.path(), port);
    cfg["resources_db"] = dir.file("resources.json");
    cfg["batch_latency"] = 0;
    // One batch at a time: the second one waits for the first.
    cfg["batch_limits"] = json::parse(R"({"running": {"server": 1}})");
    std::string worker = binary_dir() + "/bin/kws_cgi_worker";
    cfg["kws_workers"] = json::object{{"shell", worker_entry({worker}, {worker, "--batch"}, true, 1)}};
    cfg["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
        "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);
    std::string queue = dir.file("kws_shared.json");
    auto queue_batch = [&](const std::string& name, const std::string& body) {
        auto r = c.post("/www/palvows/prod/s1/" + name, body);
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(json::parse(r.body).at("UUID").as_string());
    };
    auto running_at_3 = [&](const std::string& uuid) {
        auto s = status_of(c, uuid);
        return s["Status"] == json::value("running") && s["Progress"].at("value") == json::value(3);
    };

    std::string first = queue_batch("steps", "1");
    ASSERT_TRUE(wait_until([&] { return running_at_3(first); }, 10)) << server.output();
    std::string second = queue_batch("steps", "2");
    EXPECT_EQ(status_of(c, second)["Status"], "scheduled");
    auto r = c.post("/www/korvelws/batch/response/" + first);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"Exception": "BATCH_NOT_FINISHED", "Status": "running", "Progress": {"min": 0, )"
                      R"("max": 3, "value": 3}})");
    dir.write("env/prod/go1", "");
    ASSERT_TRUE(reaches(c, first, "finished")) << server.output();
    r = c.post("/www/korvelws/batch/response/" + first);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "all done: 1");
    // The second one: scheduled, then running with its progress, then finished.
    ASSERT_TRUE(wait_until([&] { return running_at_3(second); }, 10)) << server.output();
    dir.write("env/prod/go2", "");
    ASSERT_TRUE(reaches(c, second, "finished")) << server.output();
    EXPECT_EQ(c.post("/www/korvelws/batch/response/" + second).body, "all done: 2");
    auto rec = stored(queue, second);
    EXPECT_EQ(rec.at("retcode"), 200);
    EXPECT_EQ(rec.at("response").at("content-type"), "text/plain");

    // A program that fails: "error", with what it wrote on its standard error.
    std::string failed = queue_batch("fails", "{}");
    ASSERT_TRUE(reaches(c, failed, "error")) << server.output();
    rec = stored(queue, failed);
    EXPECT_EQ(rec.at("exception"), "ProgramError");
    EXPECT_NE(to_json(rec.at("traceback")).find("something broke"), std::string::npos) << to_json(rec);
    EXPECT_TRUE(rec.at("end_time").is_number());
    EXPECT_EQ(server.stop(), 0);
}

/// One certificate for every node of a test, trusted by all of them: the variable is read by the
/// nodes that start after it is set.
void trust_one_certificate(const TempDir& certs) {
    run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", certs.file("key.pem"),
                 "-out", certs.file("crt.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1"});
    ::chmod(certs.file("crt.pem").c_str(), 0644);
    ::setenv("SSL_CERT_FILE", certs.file("crt.pem").c_str(), 1);
}

TEST(Batch, TwoNodesShareTheQueueAndForwardACancel) {
    TempDir shared(true), certs(true);
    trust_one_certificate(certs);
    Node a(shared.path(), {}, certs.path());
    Node b(shared.path(), {}, certs.path());
    ASSERT_TRUE(a.server->wait_ready()) << a.server->output();
    ASSERT_TRUE(b.server->wait_ready()) << b.server->output();
    TlsClient ca(a.port), cb(b.port);
    std::string queue = shared.file("kws_shared.json");

    // Batches queued on one node are run by either, each once.
    std::vector<std::string> quick;
    for (int i = 0; i < 6; ++i) quick.push_back((i % 2 ? a : b).queue(i % 2 ? ca : cb, "err500"));
    for (const auto& u : quick) EXPECT_TRUE(reaches(ca, u, "finished")) << u;

    // A running batch is cancelled through the node that does not run it.
    std::string uuid = a.queue(ca, "long");
    ASSERT_TRUE(reaches(ca, uuid, "running")) << a.server->output();
    std::string runs_on(stored(queue, uuid).at("node_url").as_string());
    bool on_a = runs_on == "https://127.0.0.1:" + std::to_string(a.port) + "/";
    TlsClient& other = on_a ? cb : ca;
    auto r = other.post("/www/korvelws/batch/cancel/" + uuid);
    ASSERT_EQ(r.status, 200) << r.body << (on_a ? b : a).server->output();
    EXPECT_NE(r.body.find("\"OldStatus\": \"running\""), std::string::npos) << r.body;
    EXPECT_TRUE(reaches(ca, uuid, "cancelled"));
    EXPECT_EQ(a.server->stop(), 0);
    EXPECT_EQ(b.server->stop(), 0);
    ::unsetenv("SSL_CERT_FILE");
    // Each batch ran once: one worker start per batch beside each node's pooled worker.
    EXPECT_EQ(started_pids(a.dir.file("starts")).size() + started_pids(b.dir.file("starts")).size(),
              2u + quick.size() + 1u);
}

TEST(Batch, ABatchOfAKilledNodeIsMarkedKilledAfterItsRestartAndNeverRunsAgain) {
    Node node;
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    std::string uuid;
    {
        TlsClient c(node.port);
        uuid = node.queue(c, "long");
        // Its worker runs the call.
        ASSERT_TRUE(
            wait_until([&] { return status_of(c, uuid)["Progress"].at("value") == json::value(1); }, 10))
            << node.server->output();
    }
    node.server->stop(SIGKILL);
    // The workers of the killed server are not the restarted server's to end.
    for (pid_t p : started_pids(node.dir.file("starts"))) ::kill(p, SIGKILL);
    ASSERT_TRUE(wait_until(
        [&] {
            for (pid_t p : started_pids(node.dir.file("starts")))
                if (alive(p)) return false;
            return true;
        },
        5));

    node.server = std::make_unique<KorvelProcess>(node.dir, node.dir.file("config.json"), node.port);
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    TlsClient c(node.port);
    ASSERT_TRUE(reaches(c, uuid, "killed")) << node.server->output();
    EXPECT_TRUE(stored(node.dir.file("kws_shared.json"), uuid).at("end_time").is_number());
    EXPECT_EQ(node.server->stop(), 0);
    // Two pooled workers, one per life, and the batch's worker once.
    EXPECT_EQ(started_pids(node.dir.file("starts")).size(), 3u);
}

/// Sixty batches of two tenants through two nodes on one queue of class `cls`.
void sixty_batches_on_two_nodes(const std::string& cls) {
    TempDir shared(true), certs(true);
    trust_one_certificate(certs);
    JwtSigner jwt;
    // Two batches at a time in the whole cluster; no limit on waiting ones.
    json::object limits =
        json::parse(R"({"running": {"server": 2}, "scheduled": {"server": 0, "tenant": 0, "user": 0}})")
            .as_object();
    // On PostgreSQL the queue is read from its table, in a schema of this run's own.
    const std::string schema = cls == "postgres" ? shared_postgres().fresh_schema() : "";
    auto edit = [&](json::object& c) {
        if (cls == "postgres")
            c["shared_storage"] = json::object{{"cls", "postgres"}, {"dsn", shared_postgres().dsn(schema)}};
    };
    Node a(shared.path(), limits, certs.path(), &jwt, edit);
    Node b(shared.path(), limits, certs.path(), &jwt, edit);
    ASSERT_TRUE(a.server->wait_ready()) << a.server->output();
    ASSERT_TRUE(b.server->wait_ready()) << b.server->output();
    TlsClient ca(a.port), cb(b.port);
    const Headers ta = bearer(jwt, "ta", 1), tb = bearer(jwt, "tb", 2);
    const std::string queue = shared.file("kws_shared.json");
    auto recs = [&] {
        if (cls != "postgres") return records(queue);
        std::map<std::string, json::object> out;
        for (const auto& row : shared_postgres().rows("SELECT record FROM " + schema + ".kws_batches")) {
            json::object b = json::parse(row).as_object();
            out[std::string(b.at("uuid").as_string())] = b;
        }
        return out;
    };
    const std::string url_a = "https://127.0.0.1:" + std::to_string(a.port) + "/";

    std::vector<std::string> names;  // the body, and so the mark, of every batch
    auto queue_on = [&](Node& n, TlsClient& c, const char* svc, const std::string& name, const Headers& who) {
        names.push_back(name);
        return n.queue(c, svc, "\"" + name + "\"", who);
    };
    auto status = [&](const std::string& uuid) { return text(recs().at(uuid).at("status")); };
    // Its call runs: the mark is written.
    auto started = [&](const std::string& uuid) {
        json::object r = recs().at(uuid);
        return r.at("status") == json::value("running") && r.at("progress").at("value") == json::value(1);
    };
    auto other_node = [&](const std::string& uuid) -> TlsClient& {
        return text(recs().at(uuid).at("node_url")) == url_a ? cb : ca;
    };

    // Two long batches of tenant A hold both running places of the cluster.
    std::string g1 = queue_on(b, cb, "gate", "g1", ta), g2 = queue_on(a, ca, "gate", "g2", ta);
    ASSERT_TRUE(wait_until([&] { return started(g1) && started(g2); }, 10))
        << a.server->output() << b.server->output();
    // Tenant A's batches first in the queue, then tenant B's, appended through both nodes.
    std::vector<std::string> shorts;
    for (int i = 0; i < 36; ++i)
        shorts.push_back(i % 2 ? queue_on(a, ca, "short", "a" + std::to_string(i), ta)
                               : queue_on(b, cb, "short", "a" + std::to_string(i), ta));
    std::string first_b;
    for (int i = 0; i < 20; ++i) {
        shorts.push_back(i % 2 ? queue_on(a, ca, "short", "b" + std::to_string(i), tb)
                               : queue_on(b, cb, "short", "b" + std::to_string(i), tb));
        if (i == 0) first_b = shorts.back();
    }
    for (const auto& u : shorts) EXPECT_EQ(status(u), "scheduled");

    // A running batch cancelled through the node that does not run it.
    auto r = other_node(g1).post("/www/korvelws/batch/cancel/" + g1, "{}", ta);
    ASSERT_EQ(r.status, 200) << r.body << a.server->output() << b.server->output();
    EXPECT_NE(r.body.find("\"OldStatus\": \"running\""), std::string::npos) << r.body;
    // The place comes free while tenant A still runs g2 and tenant B runs nothing: B's first batch
    // goes before the 36 of A queued ahead of it.
    std::string first;
    ASSERT_TRUE(wait_until(
        [&] {
            first.clear();
            double at = 0;
            for (const auto& [u, rec] : recs()) {
                if (std::find(shorts.begin(), shorts.end(), u) == shorts.end() ||
                    !rec.at("start_time").is_number())
                    continue;
                double t = rec.at("start_time").to_number<double>();
                if (first.empty() || t < at) first = u, at = t;
            }
            return !first.empty();
        },
        10));
    EXPECT_EQ(first, first_b);
    EXPECT_EQ(status(g2), "running");
    r = ca.post("/www/korvelws/batch/cancel/" + g2, "{}", ta);
    ASSERT_EQ(r.status, 200) << r.body;

    // Every sample of the queue while they run: at most two running in the cluster.
    std::size_t most = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            std::size_t running = 0, waiting = 0;
            for (const auto& [u, rec] : recs()) {
                std::string st = text(rec.at("status"));
                running += st == "running";
                waiting += st == "scheduled";
            }
            most = std::max(most, running);
            return running + waiting == 0;
        },
        60))
        << a.server->output() << b.server->output();
    EXPECT_LE(most, 2u);
    for (const auto& u : shorts) EXPECT_EQ(status(u), "finished") << u;
    // And over the whole run, from the records: never more than two between start and end.
    std::vector<std::pair<double, int>> edges;
    for (const auto& [u, rec] : recs()) {
        ASSERT_TRUE(rec.at("end_time").is_number()) << to_json(rec);
        edges.emplace_back(rec.at("start_time").to_number<double>(), 1);
        edges.emplace_back(rec.at("end_time").to_number<double>(), -1);
    }
    std::sort(edges.begin(), edges.end());
    int now = 0, peak = 0;
    for (const auto& e : edges) peak = std::max(peak, now += e.second);
    EXPECT_EQ(peak, 2);

    // A node killed with batches running: after its restart they are "killed".
    std::string v1 = queue_on(b, cb, "gate", "v1", tb), v2 = queue_on(b, cb, "gate", "v2", tb);
    ASSERT_TRUE(wait_until([&] { return started(v1) && started(v2); }, 10));
    const std::string victim_url = text(recs().at(v1).at("node_url"));
    Node& victim = victim_url == url_a ? a : b;
    std::vector<std::string> on_victim;
    for (const auto& v : {v1, v2})
        if (text(recs().at(v).at("node_url")) == victim_url) on_victim.push_back(v);
    victim.server->stop(SIGKILL);
    // The workers of the killed server are not the restarted server's to end.
    for (pid_t p : started_pids(victim.dir.file("starts"))) ::kill(p, SIGKILL);
    victim.restart();
    ASSERT_TRUE(victim.server->wait_ready()) << victim.server->output();
    for (const auto& v : on_victim) {
        EXPECT_TRUE(wait_until([&] { return status(v) == "killed"; }, 10)) << victim.server->output();
        EXPECT_TRUE(recs().at(v).at("end_time").is_number());
    }
    EXPECT_EQ(a.server->stop(), 0);
    EXPECT_EQ(b.server->stop(), 0);
    ::unsetenv("SSL_CERT_FILE");

    // Every batch ran, and ran once: one mark each, none made twice.
    ASSERT_EQ(names.size(), 60u);
    std::set<std::string> marks;
    for (const auto& e : std::filesystem::directory_iterator(a.marks))
        marks.insert(e.path().filename().string());
    EXPECT_EQ(marks, std::set<std::string>(names.begin(), names.end()));
}

TEST(Batch, SixtyBatchesOfTwoTenantsOnTwoNodesRunOnceWithinTheClusterLimitInFairOrder) {
    sixty_batches_on_two_nodes("files");
}

TEST(Batch, SixtyBatchesOfTwoTenantsOnTwoNodesRunOnceWithinTheClusterLimitInFairOrderOnPostgres) {
    sixty_batches_on_two_nodes("postgres");
}

TEST(Batch, AnEndThatCannotBeWrittenIsKeptAndWrittenOnceTheFolderIsWritableAgain) {
    Node node;
    ASSERT_TRUE(node.server->wait_ready()) << node.server->output();
    TlsClient c(node.port);
    std::string uuid = node.queue(c, "steps2");
    ASSERT_TRUE(wait_until([&] { return status_of(c, uuid)["Progress"].at("value") == json::value(1); }, 10))
        << node.server->output();
    // The queue file cannot be replaced while the batch ends.
    ::chmod(node.dir.path().c_str(), 0555);
    const std::string failed = "Error writing the end of batch '" + uuid + "'; it is kept and written again:";
    bool seen = wait_until([&] { return node.server->output().find(failed) != std::string::npos; }, 20);
    ::chmod(node.dir.path().c_str(), 0777);
    ASSERT_TRUE(seen) << node.server->output();
    ASSERT_TRUE(reaches(c, uuid, "finished", 20)) << node.server->output();
    auto r = c.post("/www/korvelws/batch/response/" + uuid);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done later");
    const std::string out = node.server->output();
    EXPECT_EQ(out.find(failed), out.rfind(failed)) << "logged once, then once a minute";
    EXPECT_EQ(node.server->stop(), 0);
}

TEST(Batch, BatchesOfANodeKilledAndNotRestartedAreMarkedKilledByTheOtherNodeForBothClasses) {
    for (const std::string cls : {"files", "postgres"}) {
        SCOPED_TRACE(cls);
        TempDir shared(true), certs(true);
        trust_one_certificate(certs);
        json::object storage =
            cls == "files" ? json::object{{"cls", "files"}, {"path", shared.path()}}
                           : json::object{{"cls", "postgres"}, {"dsn", shared_postgres().fresh_dsn()}};
        auto edit = [&](json::object& c) {
            c["shared_storage"] = storage;
            c["node_dead_after"] = 3;
        };
        // One running batch per user in the cluster: the dead node's batch holds the user's place.
        json::object limits{{"running", json::object{{"user", 1}, {"tenant", 0}, {"server", 0}}}};
        Node a(shared.path(), limits, certs.path(), nullptr, edit);
        ASSERT_TRUE(a.server->wait_ready()) << a.server->output();
        TlsClient ca(a.port);
        std::string first = a.queue(ca, "long");
        ASSERT_TRUE(
            wait_until([&] { return status_of(ca, first)["Progress"].at("value") == json::value(1); }, 15))
            << a.server->output();
        // Node b starts after the batch runs on a, so that a runs it.
        Node b(shared.path(), limits, certs.path(), nullptr, edit);
        ASSERT_TRUE(b.server->wait_ready()) << b.server->output();
        a.server->stop(SIGKILL);
        for (pid_t p : started_pids(a.dir.file("starts"))) ::kill(p, SIGKILL);
        TlsClient cb(b.port);
        // node_dead_after (3 s) and a fetcher pause, with a margin for a busy machine.
        EXPECT_TRUE(reaches(cb, first, "killed", 30)) << b.server->output();
        std::string next = b.queue(cb, "steps");
        EXPECT_TRUE(reaches(cb, next, "finished", 30)) << b.server->output();
        // The killed batch never ran again: its worker started once, on a.
        EXPECT_EQ(started_pids(b.dir.file("starts")).size(), 2u);
        EXPECT_EQ(b.server->stop(), 0);
        ::unsetenv("SSL_CERT_FILE");
    }
}

TEST(Batch, ADatabaseStoppedAndStartedUnderLoadFailsCallsMeanwhileAndLosesNoBatch) {
    TempDir shared(true), certs(true);
    trust_one_certificate(certs);
    PostgresServer& pg = shared_postgres();
    const std::string dsn = pg.fresh_dsn();
    auto edit = [&](json::object& c) {
        c["shared_storage"] = json::object{{"cls", "postgres"}, {"dsn", dsn}};
    };
    json::object limits = json::parse(R"({"scheduled": {"server": 0, "tenant": 0, "user": 0}})").as_object();
    Node a(shared.path(), limits, certs.path(), nullptr, edit);
    Node b(shared.path(), limits, certs.path(), nullptr, edit);
    ASSERT_TRUE(a.server->wait_ready()) << a.server->output();
    ASSERT_TRUE(b.server->wait_ready()) << b.server->output();
    TlsClient ca(a.port), cb(b.port);
    std::vector<std::string> accepted, names;
    int n = 0;
    // Queues a batch that marks its name and takes a little while; its answer.
    auto submit = [&] {
        std::string name = "m" + std::to_string(n);
        TlsClient& c = n++ % 2 ? ca : cb;
        auto r = c.post("/www/palvows/prod/s1/short", "\"" + name + "\"");
        if (r.status == 200) {
            accepted.push_back(std::string(json::parse(r.body).at("UUID").as_string()));
            names.push_back(name);
        }
        return r;
    };
    for (int i = 0; i < 10; ++i) ASSERT_EQ(submit().status, 200);
    pg.stop("fast");
    bool restarted = false;
    ScopeGuard restart([&] {
        if (!restarted) pg.start();
    });
    for (int i = 0; i < 6; ++i) {
        auto r = submit();
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_NE(r.body.find("STORAGE_IO_ERROR"), std::string::npos) << r.body;
    }
    pg.start();
    restarted = true;
    // Both nodes carry on once it is back.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(submit().status, 200) << a.server->output() << b.server->output();
    for (const auto& u : accepted)
        EXPECT_TRUE(reaches(ca, u, "finished", 60)) << u << a.server->output() << b.server->output();
    EXPECT_EQ(a.server->stop(), 0);
    EXPECT_EQ(b.server->stop(), 0);
    ::unsetenv("SSL_CERT_FILE");
    // Each accepted batch ran once; none refused ran.
    std::multiset<std::string> marks;
    for (const auto& e : std::filesystem::directory_iterator(a.marks))
        marks.insert(e.path().filename().string());
    EXPECT_EQ(marks, std::multiset<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace korvel
