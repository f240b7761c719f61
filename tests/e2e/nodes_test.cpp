// Node status, node endpoints, readenv, proxy and the admin endpoints end to end: the real
// binary over TLS, other nodes' status files in the shared folder, a real HTTPS stub as the
// proxy target and real test workers for worker control.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "libcommon/json_text.hpp"
#include "libcommon/uuid.hpp"
#include "support/https_stub.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// These are the five admin routes that the refusal test walks one by one.
const char* kAdminPaths[] = {"/kwsadmin/read/shared", "/kwsadmin/read/thisnode", "/kwsadmin/read/allnodes",
                             "/kwsadmin/worker/restart", "/kwsadmin/worker/graceful"};

// Returns the non-empty lines of a file. The tests use it to count worker starts in starts.txt,
// where each started test worker notes its PID on its own line.
std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// A node with a tenant "https://t" (environment "prod", start "s1"), a pool of two test
// workers that note their PIDs, and the given session and admin switch.
struct Node {
    // Writes the two services and the resource database, builds the configuration, and starts the
    // server. The node UUID is computed the same way as the name of the node's status file, so
    // status_file(node_uuid) finds it.
    Node(bool admin, const std::string& session, const HttpsStub* stub = nullptr) : port(free_port()) {
        std::string env = dir.path() + "/env/prod";
        auto svc = [&](const std::string& name, const std::string& program) {
            // Both audiences are accepted, so the admin-audience session can also call these
            // services.
            dir.write("env/prod/" + name + ".json",
                      to_json(json::object{{"program", program},
                                           {"encoding", "utf-8"},
                                           {"lang", "cobol"},
                                           {"wait", true},
                                           {"content-type", "application/json"},
                                           {"worker-timeout", 10},
                                           {"audience", json::array{"urn:palvows", "urn:kwsadmin"}}}));
        };
        // echo answers right away, while slow holds a worker for about 1.5 s, long enough for an
        // admin operation to arrive while the call is in flight.
        svc("echo", "reply:{}");
        svc("slow", "sleep:1.5;reply:{\"slow\": true}");
        dir.write("resources.json", R"({"tid:https://t": {"env:prod": {
            "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                        env + R"("}}},
            "start:s1": {"urn:v": {"cls": "env", "data": {"START_VAR": "s1"}}}}}})");
        auto cfg = minimal_config(dir.path(), port);
        cfg["resources_db"] = dir.file("resources.json");
        cfg["enable_kwsadmin"] = admin;
        cfg["devel_session"] = json::parse(session);
        // 4096 bytes is below the stub's 5000-byte /big answer, which makes that proxy call exceed
        // the answer limit.
        cfg["max_response_size"] = 4096;
        // A pool of two test workers. KWS_TEST_STARTS_FILE tells each started worker where to note
        // its PID.
        auto worker = worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, true, 2,
                                   json::object{{"KWS_TEST_STARTS_FILE", dir.file("starts.txt")}});
        // This is the worker variable that readenv reports under "config".
        worker["variables"] = json::object{{"COBSW", "-F"}};
        cfg["kws_workers"] = json::object{{"cobol", worker}};
        if (stub) {
            auto entry = [&](const std::string& path, const char* method, double timeout) {
                return json::object{{"url", stub->url(path)}, {"method", method}, {"timeout", timeout}};
            };
            cfg["kws_proxies"] = json::object{
                {"https://127.0.0.1", {{"own", entry("/ok?a=1", "PUT", 5)}}},
                {"*",
                 {{"own", entry("/ok", "GET", 5)},
                  {"err", entry("/err", "POST", 5)},
                  {"big", entry("/big", "GET", 5)},
                  {"slow", entry("/slow", "GET", 0.5)}}},
            };
        }
        server = std::make_unique<KorvelProcess>(dir, cfg);
        node_uuid = uuid5_url("https://127.0.0.1:" + std::to_string(port) + "/");
    }
    // The status file of a node lives in the node's folder, where tests also drop other nodes'
    // files to fake a cluster.
    std::string status_file(const std::string& uuid) const { return dir.file("kws_stats_" + uuid + ".json"); }

    TempDir dir{true};
    int port;
    std::string node_uuid;
    // Members are destroyed in reverse order, so the server goes before the folder it uses is
    // removed.
    std::unique_ptr<KorvelProcess> server;
};

// The auth cookies and Authorization header in this session are the ones the proxy forwards to the
// stub.
const char* kAdminSession = R"({"iss": "https://t", "aud": "urn:kwsadmin", "ses": {"tenantid": "t1"},
    "auth": {"cookies": {"glsid_1": "c1"}, "headers": {"Authorization": "Bearer tok"}}})";

TEST(NodesEndToEnd, StatusRecordVersionAndList) {
    Node n(/*admin=*/true, kAdminSession);
    ASSERT_TRUE(n.server->wait_ready()) << n.server->output();

    // The node's own status file holds exactly one record, keyed by its UUID.
    json::object file = json::parse(slurp(n.status_file(n.node_uuid))).as_object();
    ASSERT_EQ(file.size(), 1u);
    const json::object& rec = file.at(n.node_uuid).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : rec) keys.emplace_back(kv.key());
    // The key order is compared too, since json::object keeps the order of the parsed file.
    EXPECT_EQ(keys, (std::vector<std::string>{"life_uuid", "node_url", "node_uuid", "registered_path",
                                              "start_time", "sys_boot_time", "version"}));
    EXPECT_EQ(rec.at("node_url").as_string(), "https://127.0.0.1:" + std::to_string(n.port) + "/");
    EXPECT_EQ(rec.at("node_uuid").as_string(), n.node_uuid);
    // A UUID in text form is 36 characters long.
    EXPECT_EQ(rec.at("life_uuid").as_string().size(), 36u);
    // The machine's boot time must be earlier than the server's start.
    EXPECT_LT(rec.at("sys_boot_time").as_double(), rec.at("start_time").as_double());
    EXPECT_EQ(rec.at("version"), 20230200);
    // Every route in the table's order; the batch and tenant endpoints are left out of this
    // comparison.
    std::vector<std::pair<std::string, std::string>> routes;
    for (const auto& kv : rec.at("registered_path").as_object()) {
        std::string k(kv.key());
        // Batch and tenant routes are skipped; the rest must match the table exactly, including
        // order.
        if (k.starts_with("/korvelws/batch/") || k.starts_with("/kwsadmin/tenant/")) continue;
        routes.emplace_back(k, std::string(kv.value().as_string()));
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {"/palvows", "do_palvows"},
        {"/korvelws/node/version", "do_node_version"},
        {"/korvelws/node/list", "do_node_list"},
        {"/korvelws/node/ping", "do_node_ping"},
        {"/korvelws/whoami", "do_whoami"},
        {"/korvelws/readenv", "do_readenv"},
        {"/korvelws/proxy", "do_proxy"},
        {"/kwsadmin/read/shared", "do_kwsadmin_read_shared"},
        {"/kwsadmin/read/thisnode", "do_kwsadmin_read_thisnode"},
        {"/kwsadmin/read/allnodes", "do_kwsadmin_read_allnodes"},
        {"/kwsadmin/worker/restart", "do_kwsadmin_worker_restart"},
        {"/kwsadmin/worker/graceful", "do_kwsadmin_worker_graceful"},
    };
    EXPECT_EQ(routes, want);

    // Other nodes of the cluster: an older one, a garbled file and one without a version.
    std::ofstream(n.status_file("older")) << R"({"older": {"node_url": "https://o/", "node_uuid": "older", )"
                                             R"("batches": [], "version": "20230100"}})";
    // An unparsable status file must not break the node endpoints.
    std::ofstream(n.status_file("garbled")) << "{not json";
    // A record without a version is still listed.
    std::ofstream(n.status_file("nover")) << R"({"nover": {"node_uuid": "nover"}})";
    TlsClient c(n.port);
    auto r = c.post("/www/korvelws/node/version");
    ASSERT_EQ(r.status, 200) << r.body;
    // The older node's version, given as a string, is what the endpoint answers, rather than this
    // node's own version. The garbled and versionless files do not prevent an answer.
    EXPECT_EQ(r.body, R"({"version": 20230100})");
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");

    r = c.post("/www/korvelws/node/list");
    ASSERT_EQ(r.status, 200) << r.body;
    json::object nodes = json::parse(r.body).as_object();
    // Three entries: this node, older and nover. The garbled file contributes nothing.
    EXPECT_EQ(nodes.size(), 3u) << r.body;
    // The list keeps only node_uuid and version from the older record and drops node_url and
    // batches.
    EXPECT_EQ(to_json(nodes.at("older")), R"({"node_uuid": "older", "version": "20230100"})");
    EXPECT_EQ(to_json(nodes.at("nover")), R"({"node_uuid": "nover"})");
    // This node's own entry hides node_url too, while life_uuid is passed through unchanged.
    EXPECT_FALSE(nodes.at(n.node_uuid).as_object().contains("node_url"));
    EXPECT_EQ(nodes.at(n.node_uuid).at("life_uuid"), rec.at("life_uuid"));

    // A version that cannot be converted fails the handler: the entry point's 500.
    std::ofstream(n.status_file("older")) << R"({"older": {"version": "old"}})";
    // The version "old" cannot be converted, so the handler fails and the entry point answers its
    // generic 500.
    r = c.post("/www/korvelws/node/version");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"Exception": "UnhandledException"})");

    // Stopping with SIGTERM removes only this node's status file; other nodes' files stay.
    EXPECT_EQ(n.server->stop(SIGTERM), 0);
    EXPECT_FALSE(std::filesystem::exists(n.status_file(n.node_uuid)));
    EXPECT_TRUE(std::filesystem::exists(n.status_file("older")));
}

TEST(NodesEndToEnd, ReadenvAndProxy) {
    TempDir stub_dir(true);
    HttpsStub stub(stub_dir);
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    // Canned stub answers: /err fails with 503, /big is 5000 bytes, and /slow waits 3 s before
    // answering.
    stub.set_routes(json::object{
        {"/ok", {{"default", {{"status", 200}, {"body", R"({"remote": true})"}}}}},
        {"/err", {{"default", {{"status", 503}, {"body", R"({"down": 1})"}}}}},
        {"/big", {{"default", {{"status", 200}, {"body", std::string(5000, 'x')}}}}},
        {"/slow", {{"delay", 3}, {"default", {{"status", 200}, {"body", "late"}}}}},
    });
    // The Node is built after SSL_CERT_FILE points at the stub's CA, so the server it starts
    // inherits that variable and can reach the stub over HTTPS.
    Node n(/*admin=*/false, kAdminSession, &stub);
    ASSERT_TRUE(n.server->wait_ready()) << n.server->output();
    TlsClient c(n.port);

    // Reads environment prod at start s1: the worker variables under "config" and the resource
    // variables under "resenv".
    auto r = c.post("/www/korvelws/readenv/prod/s1");
    ASSERT_EQ(r.status, 200) << r.body;
    json::object env = json::parse(r.body).as_object();
    EXPECT_EQ(to_json(env.at("config")), R"({"COBSW": "-F"})");
    EXPECT_EQ(env.at("resenv").at("START_VAR"), "s1");
    // The "*" start sees only the shared entries, so START_VAR from s1 is absent.
    r = c.post("/www/korvelws/readenv/prod/*");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json::parse(r.body).at("resenv").as_object().contains("START_VAR"));
    // Too few or too many path segments give a 400 with an empty HTML body.
    for (const char* p : {"/www/korvelws/readenv/prod", "/www/korvelws/readenv/prod/s1/x"}) {
        r = c.post(p);
        EXPECT_EQ(r.status, 400) << p;
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
    }
    // An environment missing from the resource database ends in 500.
    EXPECT_EQ(c.post("/www/korvelws/readenv/nope/s1").status, 500);

    // The host key is "https://127.0.0.1": its own map, with the URL's query and the caller's.
    r = c.post("/www/korvelws/proxy/own?x=2", R"({"p": 1})");
    // The stub sees the entry's method and path, with the caller's query x=2 appended to the
    // entry's a=1 with "&".
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"remote": true})");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("method"), "PUT");
    EXPECT_EQ(seen[0].at("path"), "/ok?a=1&x=2");
    EXPECT_EQ(seen[0].at("body"), R"({"p": 1})");
    // The session's Authorization header and cookies are forwarded to the remote.
    EXPECT_EQ(seen[0].at("headers").at("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].at("headers").at("Cookie"), "glsid_1=c1");
    // Its own map lacks "err": no fallback to "*".
    r = c.post("/www/korvelws/proxy/err");
    // A name missing from the matched host map gives 404 with "{}", even though "*" has that name.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{}");
    // Another host key falls back to "*"; the remote error comes back as it is.
    TlsClient other(n.port);
    // Requests through this second client carry x-forward-https set to off, which changes the host
    // key the proxy looks up, so the "*" map applies.
    auto via = [&](const std::string& path) {
        return other.request("POST", path,
                             {{"Content-Type", "application/json"}, {"x-forward-https", "off"}});
    };
    // The stub's log is emptied so that the next check sees exactly one request.
    stub.clear_requests();
    r = via("/www/korvelws/proxy/own");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].at("path"), "/ok");
    EXPECT_EQ(stub.requests()[0].at("method"), "GET");
    r = via("/www/korvelws/proxy/err");
    // The remote's 503 comes back with its reason phrase and body, and with the JSON content type.
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, R"({"down": 1})");
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
    // An unknown entry gives 404, and a proxy path without a name gives 400.
    EXPECT_EQ(via("/www/korvelws/proxy/nothing").status, 404);
    EXPECT_EQ(via("/www/korvelws/proxy").status, 400);
    // Over the answer limit, and past the entry's time-out: failures of the entry point.
    r = via("/www/korvelws/proxy/big");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"Exception": "UnhandledException"})");
    // The stub's 3 s delay outruns the entry's 0.5 s limit.
    EXPECT_EQ(via("/www/korvelws/proxy/slow").status, 500);
    // The node still answers after those failures.
    EXPECT_EQ(via("/www/korvelws/node/ping").status, 200);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(n.server->stop(), 0);
}

TEST(NodesEndToEnd, AdminReadsAndWorkerControl) {
    Node n(/*admin=*/true, kAdminSession);
    ASSERT_TRUE(n.server->wait_ready()) << n.server->output();
    TlsClient c(n.port);

    auto r = c.post("/www/kwsadmin/read/thisnode");
    ASSERT_EQ(r.status, 200) << r.body;
    // thisnode answers the node's status file byte for byte.
    EXPECT_EQ(r.body, slurp(n.status_file(n.node_uuid)));
    std::ofstream(n.status_file("b")) << R"({"b": {"node_url": "https://b/", "node_uuid": "b"}})";
    r = c.post("/www/kwsadmin/read/allnodes");
    ASSERT_EQ(r.status, 200) << r.body;
    json::object all = json::parse(r.body).as_object();
    EXPECT_EQ(all.at("b").at("node_url"), "https://b/");
    // Unlike node/list, allnodes keeps node_url in every record.
    EXPECT_TRUE(all.at(n.node_uuid).as_object().contains("node_url"));
    r = c.post("/www/kwsadmin/read/shared");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json::parse(r.body).is_object());

    std::string starts = n.dir.file("starts.txt");
    // The test waits until both pool workers have noted their PIDs, so later lines can be told
    // apart as new starts.
    ASSERT_TRUE(wait_until([&] { return lines_of(starts).size() == 2; }, 10));
    ASSERT_EQ(c.post("/www/palvows/prod/s1/echo").status, 200);

    // Each operation with a call in flight: graceful lets it finish, restart ends it with an
    // answer; either way both workers come back with new PIDs (a restart may start the busy
    // one twice: once for the call it broke, once for the restart itself).
    struct Case {
        const char* path;
        const char* body;
        // Whether the call in flight must end with 200. For restart, any answer at all is enough.
        bool in_flight_ok;
    };
    const Case cases[] = {
        {"/www/kwsadmin/worker/graceful", R"({"Response": "OK", "Operation": "WORKER_GRACEFUL"})", true},
        {"/www/kwsadmin/worker/restart", R"({"Response": "OK", "Operation": "WORKER_RESTART"})", false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.path);
        std::vector<std::string> before = lines_of(starts);
        // These are shared with the caller thread. slow_status stays 0 until a response has been
        // read.
        std::atomic<int> slow_status{0};
        std::atomic<bool> sent{false};
        std::thread caller([&] {
            TlsClient sc(n.port);
            // The raw request is written before sent is set, and the response is read only
            // afterwards, so the admin call below is issued while the slow call is outstanding.
            sc.send(
                "POST /www/palvows/prod/s1/slow HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
            sent = true;
            slow_status = sc.read_response().status;
        });
        ASSERT_TRUE(wait_until([&] { return sent.load(); }, 5));
        r = c.post(cs.path);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, cs.body);
        caller.join();
        if (cs.in_flight_ok)
            EXPECT_EQ(slow_status.load(), 200);
        else
            EXPECT_NE(slow_status.load(), 0);
        // At least two new start lines are needed; a restart may add three.
        ASSERT_TRUE(wait_until([&] { return lines_of(starts).size() >= before.size() + 2; }, 10))
            << slurp(starts);
        std::vector<std::string> after = lines_of(starts);
        // Every new PID must be one that was not seen before the operation.
        for (size_t i = before.size(); i < after.size(); ++i)
            EXPECT_EQ(std::find(before.begin(), before.end(), after[i]), before.end()) << after[i];
        // The restarted pool serves calls again.
        EXPECT_EQ(c.post("/www/palvows/prod/s1/echo").status, 200);
    }
    EXPECT_EQ(n.server->stop(), 0);
}

TEST(NodesEndToEnd, AdminRefusedForOtherAudiencesAndAbsentWhenDisabled) {
    // Admin on, a portal-audience session without a tenant: admin and cluster data refused.
    Node on(/*admin=*/true, R"({"iss": "https://t", "aud": "urn:palvows", "ses": {"userid": 7}})");
    // Admin off, even for an admin-audience session.
    Node off(/*admin=*/false, kAdminSession);
    ASSERT_TRUE(on.server->wait_ready()) << on.server->output();
    ASSERT_TRUE(off.server->wait_ready()) << off.server->output();
    // Waiting for both workers of "on" first lets the count at 614 show that no admin call
    // restarted anything.
    ASSERT_TRUE(wait_until([&] { return lines_of(on.dir.file("starts.txt")).size() == 2; }, 10));

    TlsClient a(on.port), b(off.port);
    for (const char* p : kAdminPaths) {
        SCOPED_TRACE(p);
        auto r = a.post(std::string("/www") + p);
        // With admin enabled, a portal-audience session without a tenant gets 500 INVALID_SESSION
        // on every admin path.
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"Exception": "INVALID_SESSION"})");
        r = b.post(std::string("/www") + p);
        // With admin disabled, the routes do not exist: 404 with an empty body.
        EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(r.body, "");
    }
    // Nothing was restarted.
    EXPECT_EQ(lines_of(on.dir.file("starts.txt")).size(), 2u);
    // The cluster reads are refused to that session as well, while ping at 620 stays open.
    for (const char* p : {"/www/korvelws/node/version", "/www/korvelws/node/list"}) {
        auto r = a.post(p);
        EXPECT_EQ(r.status, 500) << p;
        EXPECT_EQ(r.body, R"({"Exception": "INVALID_SESSION"})");
    }
    EXPECT_EQ(a.post("/www/korvelws/node/ping").status, 200);
    json::value off_file = json::parse(slurp(off.status_file(off.node_uuid)));
    // The disabled node registers no /kwsadmin/ route at all.
    for (const auto& kv : off_file.at(off.node_uuid).at("registered_path").as_object())
        EXPECT_FALSE(kv.key().starts_with("/kwsadmin/")) << kv.key();
    EXPECT_EQ(on.server->stop(), 0);
    EXPECT_EQ(off.server->stop(), 0);
}

}  // namespace
}  // namespace korvel
