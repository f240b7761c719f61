// The server spine end to end: TLS, the entry point's answers, framing, keep-alive, the life
// cycle and the refusal of the superuser.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "libcommon/json_text.hpp"
#include "libcommon/uuid.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// Builds on minimal_config by adding a devel_session, which lets requests without any credential
// pass. Here ping answers 200 with no Authorization header, and whoami returns this session
// verbatim; SpineNoSession, which lacks it, gets 401.
json::object devel_config(const TempDir& dir, int port) {
    auto c = minimal_config(dir.path(), port);
    c["devel_session"] = json::parse(R"({"iss": "https://tenant", "ses": {"tenantid": "t1", "userid": 7}})");
    return c;
}

// The log name carries the same uuid5 of the node URL that ping returns and that names the stats
// file. Because the port is part of that URL, every server started here on its own port gets its
// own log path, and the test can compute it before the server writes anything.
std::string log_path(const TempDir& dir, int port) {
    return dir.file("temp/kws_" + uuid5_url("https://127.0.0.1:" + std::to_string(port) + "/") + ".log");
}

// One server serves every SpineTest case. It is started once in SetUpTestSuite, so the cases share
// its connection limits and logs, and none of them may stop it or expect a fresh process.
class SpineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir(true);
        port = free_port();
        server = new KorvelProcess(*dir, devel_config(*dir, port));
        ASSERT_TRUE(server->wait_ready()) << server->output();
    }
    // The server is deleted before the directory it was started with, since it was constructed
    // from *dir.
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    static TempDir* dir;
    static KorvelProcess* server;
    static int port;
};
// These stay null or zero until SetUpTestSuite runs; TEST_F bodies rely on that having happened.
TempDir* SpineTest::dir = nullptr;
KorvelProcess* SpineTest::server = nullptr;
int SpineTest::port = 0;

// The path is arbitrary because OPTIONS is answered the same way regardless of routing. The
// headers are compared as an ordered vector, so an extra header, a missing one or a reordering all
// fail.
TEST_F(SpineTest, OptionsGivesTheSevenHeadersInOrder) {
    TlsClient c(port);
    auto r = c.request("OPTIONS", "/anything/at/all", {});
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"Cache-Control", "no-store, must-revalidate"},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers", "Origin, Authorization, X-Requested-With, Content-Type, Accept"},
        {"Expires", "0"},
        {"Connection", "keep-alive"},
        {"Transfer-Encoding", "chunked"},
    };
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.raw_body, "0\r\n\r\n");
}

TEST_F(SpineTest, PingIsChunkedAndKeepsTheConnection) {
    TlsClient c(port);
    // Ping's body is the node's uuid5 identity, the same value used in the log and stats file
    // names.
    std::string want = "{\"uuid\": \"" + uuid5_url("https://127.0.0.1:" + std::to_string(port) + "/") + "\"}";
    // Three requests on one TlsClient check that the connection stays open between chunked
    // responses.
    for (int i = 0; i < 3; ++i) {
        auto r = c.post("/www/korvelws/node/ping");
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
        EXPECT_TRUE(r.chunked);
        EXPECT_EQ(r.header("Content-Length"), nullptr);
        EXPECT_EQ(r.body, want);
        // The chunk size line is hexadecimal, so a 48-byte body gives "30\r\n".
        char size_line[16];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", want.size());
        // The whole body must arrive as exactly one chunk followed by the zero-length terminator
        // chunk.
        EXPECT_EQ(r.raw_body, size_line + want + "\r\n0\r\n\r\n");
    }
}

// Each case is sent on the same connection, so a rejected request must not break the ones after
// it. The media type match is case-sensitive, so Application/JSON is refused. A parameter without
// a space is accepted, and a missing Content-Type is refused. A path with extra segments after
// whoami still reaches whoami.
TEST_F(SpineTest, ContentTypeAndRoutingAnswers) {
    TlsClient c(port);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string path;
        std::string status_line;
    } cases[] = {
        {{{"Content-Type", "text/plain"}}, "/www/korvelws/node/ping", "HTTP/1.1 400 Bad Request"},
        {{{"Content-Type", "Application/JSON"}}, "/www/korvelws/node/ping", "HTTP/1.1 400 Bad Request"},
        {{}, "/www/korvelws/node/ping", "HTTP/1.1 400 Bad Request"},
        {{{"Content-Type", "application/json;charset=utf-8"}}, "/www/korvelws/node/ping", "HTTP/1.1 200 OK"},
        {{{"Content-Type", "application/json"}}, "/www/no/such/path", "HTTP/1.1 404 Not Found"},
        {{{"Content-Type", "application/json"}}, "/www/korvelws/whoami/extra", "HTTP/1.1 200 OK"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto r = c.request("POST", k.path, k.headers, "{}");
        EXPECT_EQ(r.status_line, k.status_line);
    }
    // With no headers given, post evidently sends an acceptable Content-Type, since the answer is
    // the session. The exact-string comparison also fixes the serializer's key order and its ", "
    // and ": " spacing.
    auto who = c.post("/www/korvelws/whoami");
    EXPECT_EQ(who.body, R"({"iss": "https://tenant", "ses": {"tenantid": "t1", "userid": 7}})");
}

// 1025 bytes exceeds the request limit that minimal_config sets. Unlike the JSON 401, this refusal
// is labelled text/html.
TEST_F(SpineTest, OversizedBodyIsRefusedUnread) {
    TlsClient c(port);
    auto r = c.post("/www/korvelws/node/ping", std::string(1025, ' '));
    EXPECT_EQ(r.status_line, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(*r.header("Content-Type"), "text/html; charset=utf-8");
    // The small unread body is dropped and the connection goes on serving.
    EXPECT_EQ(c.post("/www/korvelws/node/ping").status, 200);
}

// The configured limit is 3 MiB (3 << 20). A 2 MiB body passes, and a declared 4 MiB body is
// refused.
TEST(SpineLargeBodies, AcceptedUpToTheConfiguredLimit) {
    TempDir dir(true);
    int port = free_port();
    auto cfg = devel_config(dir, port);
    cfg["max_http_request_size"] = 3 << 20;
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port, 30);
    EXPECT_EQ(c.post("/www/korvelws/node/ping", std::string(2 << 20, ' ')).status, 200);
    // A follow-up request on the same connection shows the 2 MiB body was consumed fully, leaving
    // the framing intact.
    EXPECT_EQ(c.post("/www/korvelws/node/ping").status, 200);
    // Over the limit: 413, and the connection is closed instead of reading the body.
    TlsClient big(port, 30);
    // Only the request head is sent, declaring 4 MiB with no body at all. The 413 must therefore
    // come from the Content-Length alone.
    big.send(
        "POST /www/korvelws/node/ping HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(4 << 20) + "\r\n\r\n");
    EXPECT_EQ(big.read_response().status, 413);
    EXPECT_TRUE(big.closed_by_peer());
    // HEAD is answered without a body.
    TlsClient h(port);
    // The client must not try to read a body after the HEAD. The POST that follows on the same
    // connection catches any stray body bytes, because they would corrupt the next response read.
    h.expect_no_body();
    EXPECT_EQ(h.request("HEAD", "/www/korvelws/node/ping", {{"Content-Type", "application/json"}}).status,
              200);
    EXPECT_EQ(h.post("/www/korvelws/node/ping").status, 200);
}

// Without devel_session and with no credential, the answer is the JSON 401 with a JSON content
// type.
TEST(SpineNoSession, RefusedWith401) {
    TempDir dir(true);
    int port = free_port();
    KorvelProcess server(dir, minimal_config(dir.path(), port));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);
    auto r = c.post("/www/korvelws/node/ping");
    EXPECT_EQ(r.status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(r.body, R"({"Exception": "InvalidAuthorization"})");
    EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(SpineLifeCycle, SigtermRunsTheShutdownAndExitsZero) {
    TempDir dir(true);
    int port = free_port();
    KorvelProcess server(dir, devel_config(dir, port));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    {
        TlsClient c(port);
        EXPECT_EQ(c.post("/www/korvelws/node/ping").status, 200);
    }
    // The node status record is in the shared folder while the node serves, and gone after.
    std::string stats =
        dir.file("kws_stats_" + uuid5_url("https://127.0.0.1:" + std::to_string(port) + "/") + ".json");
    // The record holds exactly one entry, whose value carries the version and the map from
    // registered path to handler name.
    auto record = boost::json::parse(slurp(stats)).as_object();
    ASSERT_EQ(record.size(), 1u);
    const auto& r = record.begin()->value().as_object();
    EXPECT_EQ(r.at("version"), 20230200);
    EXPECT_EQ(r.at("registered_path").at("/korvelws/node/ping"), "do_node_ping");
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // The stats file must be removed by the SIGTERM shutdown, not merely left behind.
    EXPECT_FALSE(std::filesystem::exists(stats));
    std::string log = slurp(log_path(dir, port));
    const char* lines[] = {
        "KorvelServer starting, version=20230200",
        "Registered path '/korvelws/node/ping' esecute 'do_node_ping()'",
        "Listening on port ",
        "korvelWS up and running!",
        "Received SIGTERM, shutting down now!",
        "Shutting down korvelWS",
        "Shutdown: Unregister all exposed services",
        "Shutdown: Stopping post-init timer",
        "Shutdown: Stopping batch-fetch threads",
        "Shutdown: Stopping Cache Cleanup thread",
        "Shutdown: Stopping autoreload thread",
        "Shutdown: ProcessPool shutdown",
        "Shutdown: Reactor shutdown",
        "Shutdown: Joining batch-runner threads",
    };
    // Each search starts at the previous match, so the lines must appear in this order. The offset
    // is k rather than past it, which would let two identical strings match one spot; all listed
    // strings are distinct.
    size_t at = 0;
    for (const char* l : lines) {
        SCOPED_TRACE(l);
        auto k = log.find(l, at);
        ASSERT_NE(k, std::string::npos) << log;
        at = k;
    }
    // These lines go to the process output, not to the log file.
    std::string out = server.output();
    EXPECT_NE(out.find("Starting korvelWS ver. 20230200"), std::string::npos);
    EXPECT_NE(out.find("Server log in '" + log_path(dir, port) + "'"), std::string::npos);
}

// Each search resumes one character past the last match, so overlapping matches count: "aa" occurs
// 3 times in "aaaa". An empty `what` matches at every position, giving text.size() + 1.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SpineLifeCycle, RepeatedLinesAreFoldedAndSigusr1ReopensTheLog) {
    TempDir dir(true);
    int port = free_port();
    KorvelProcess server(dir, minimal_config(dir.path(), port));
    ASSERT_TRUE(server.wait_ready()) << server.output();
    // Without a portal URL every request with a cookie logs the same two lines.
    const int calls = 30;
    {
        TlsClient c(port);
        for (int i = 0; i < calls; ++i)
            ASSERT_EQ(c.post("/www/korvelws/node/ping", "{}", {{"Cookie", "glsid_a=1"}}).status, 401);
    }
    // logrotate's way: move the file away, then SIGUSR1. The pending count goes to the old file,
    // the next line starts a new one at the same path.
    std::string path = log_path(dir, port);
    // Renaming does not touch the server's open descriptor. Until SIGUSR1 reopens the log, its
    // writes keep landing in path + ".1".
    std::filesystem::rename(path, path + ".1");
    ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
    // The reopen message appearing at the original path proves a new file was created there.
    ASSERT_TRUE(wait_until(
        [&] { return slurp(path).find("Received SIGUSR1, log file reopened") != std::string::npos; }, 10))
        << server.output();
    std::string old = slurp(path + ".1");
    // Lines written out in full are counted one each. Folded runs contribute the number parsed
    // after "(repeated ", and the two together must account for all 30 calls.
    size_t written = count_of(old, " - Missing kws_auth_glsid for 'https://127.0.0.1'\n");
    size_t counted = 0;
    const std::string marker =
        " - Authentication failed / Missing kws_auth_glsid for 'https://127.0.0.1' (repeated ";
    for (size_t at = old.find(marker); at != std::string::npos; at = old.find(marker, at + 1))
        counted += std::stoul(old.substr(at + marker.size()));
    EXPECT_EQ(written + counted, static_cast<size_t>(calls)) << old;
    // If every line were written out in full, folding never happened.
    EXPECT_LT(written, static_cast<size_t>(calls)) << "no repeat was folded";

    {
        TlsClient c(port);
        EXPECT_EQ(c.post("/www/korvelws/node/ping", "{}", {{"Cookie", "glsid_a=1"}}).status, 401);
    }
    EXPECT_TRUE(
        wait_until([&] { return slurp(path).find("Missing kws_auth_glsid") != std::string::npos; }, 10));
    // After the reopen, the moved file must stay byte-for-byte what it was when read above.
    EXPECT_EQ(slurp(path + ".1"), old) << "a line went to the moved file";
    // The server goes on: SIGUSR1 is not a shutdown.
    EXPECT_FALSE(server.exited());
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A start that fails ends through the shutdown, with a status that says so, naming where.
TEST(SpineLifeCycle, PortInUseEndsThroughShutdownWithOneNamingAddressAndPort) {
    TempDir dir(true);
    int port = free_port();
    KorvelProcess first(dir, devel_config(dir, port));
    ASSERT_TRUE(first.wait_ready()) << first.output();
    // The second server uses its own directory but the same port, so it fails binding the socket
    // rather than on the identity check. Its log is the one in dir2.
    TempDir dir2(true);
    KorvelProcess second(dir2, devel_config(dir2, port));
    EXPECT_EQ(second.wait_exit(), 1);
    std::string log = slurp(log_path(dir2, port));
    // Both later searches start at k, so the address and port message and the reactor shutdown
    // must follow the error line.
    auto k = log.find("Error running korvelWS server:");
    ASSERT_NE(k, std::string::npos) << log;
    EXPECT_NE(log.find("Cannot listen on address 127.0.0.1 port " + std::to_string(port) +
                           ": [Errno 98] Address already in use",
                       k),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Shutdown: Reactor shutdown", k), std::string::npos);
    EXPECT_EQ(first.stop(), 0);  // an orderly shutdown of a server that served
}

// A node's identity (its UUID) is held by one process for its whole life: a second start with it
// stops before it touches the running node's log, status file or shared folder, naming the
// process that holds it; once that one has ended, the identity is free again.
TEST(SpineLifeCycle, ASecondStartWithARunningNodesIdentityStopsBeforeTouchingIt) {
    TempDir dir(true);
    int port = free_port();
    const auto cfg = devel_config(dir, port);
    KorvelProcess first(dir, cfg);
    ASSERT_TRUE(first.wait_ready()) << first.output();
    // The identity is derived from the URL with the port, so it is the same for both starts here.
    const std::string uuid = uuid5_url("https://127.0.0.1:" + std::to_string(port) + "/");
    const std::string status = dir.file("kws_stats_" + uuid + ".json");
    // Waiting for the status file makes sure the running node has created it. That matters because
    // the test later checks it survives the second start.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(status); }, 10));
    const std::string log = log_path(dir, port);

    TempDir dir2(true);  // its own output file; the configuration is the running node's
    {
        // The second process gets the first's configuration, including its directory, and must
        // exit with status 1, naming the first's pid.
        KorvelProcess second(dir2, cfg);
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_NE(second.output().find("Node UUID " + uuid + " is in use by the running process " +
                                       std::to_string(first.pid())),
                  std::string::npos)
            << second.output();
    }
    EXPECT_TRUE(std::filesystem::exists(status));
    std::string text = slurp(log);
    // A second "KorvelServer starting" would mean the refused start wrote into the running node's
    // log.
    std::size_t starts = 0;
    for (auto at = text.find("KorvelServer starting"); at != std::string::npos;
         at = text.find("KorvelServer starting", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << text;
    EXPECT_EQ(text.find("Shutting down korvelWS"), std::string::npos) << text;
    {
        TlsClient c(port);
        EXPECT_EQ(c.post("/www/korvelws/node/ping").status, 200);
    }
    EXPECT_EQ(first.stop(), 0);

    // Once the first process has stopped, the same configuration starts cleanly.
    KorvelProcess again(dir2, cfg);
    EXPECT_TRUE(again.wait_ready()) << again.output();
    EXPECT_EQ(again.stop(), 0);
}

TEST(SpineLifeCycle, StartFailures) {
    // All cases share one directory but each gets its own port, so log paths do not collide.
    TempDir dir(true);
    {
        SCOPED_TRACE("no server_threads: refused before anything starts, naming the key");
        int port = free_port();
        auto cfg = devel_config(dir, port);
        cfg.erase("server_threads");
        const std::string starts = dir.file("starts-" + std::to_string(port));
        // The starts file is passed to the test worker through its environment. If it stays
        // absent, no worker was launched.
        cfg["kws_workers"] =
            json::object{{"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, /*enabled=*/true,
                                                2, json::object{{"KWS_TEST_STARTS_FILE", starts}})}};
        KorvelProcess s(dir, cfg);
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_NE(s.output().find("'server_threads'"), std::string::npos) << s.output();
        // Neither a log nor a worker: the check came first.
        EXPECT_FALSE(std::filesystem::exists(log_path(dir, port)));
        EXPECT_FALSE(std::filesystem::exists(starts));
    }
    {
        SCOPED_TRACE("configuration error: the message and a non-zero status");
        auto cfg = devel_config(dir, free_port());
        cfg.erase("max_request_size");
        KorvelProcess s(dir, cfg);
        EXPECT_NE(s.wait_exit(), 0);
        EXPECT_NE(s.output().find("Missing parameter: 'max_request_size'"), std::string::npos) << s.output();
    }
    {
        SCOPED_TRACE("a worker command that cannot be started ends the construction");
        auto cfg = devel_config(dir, free_port());
        cfg["kws_workers"] = json::parse(R"({"cobol": {"debug": false, "enabled": true, "encoding": "utf-8",
            "pool_size": 1, "proc_threads": 1, "variables": {}, "environ": {},
            "pooled_cmd": ["/nonexistent/worker"], "batch_cmd": ["/nonexistent/worker"]}})");
        KorvelProcess s(dir, cfg);
        EXPECT_NE(s.wait_exit(), 0);
        EXPECT_NE(s.output().find("/nonexistent/worker"), std::string::npos) << s.output();
    }
    {
        SCOPED_TRACE("a shared folder that cannot be made ends the construction");
        auto cfg = devel_config(dir, free_port());
        cfg["shared_storage"] = json::object{{"cls", "files"}, {"path", dir.file("no/such/parent/shared")}};
        KorvelProcess s(dir, cfg);
        EXPECT_NE(s.wait_exit(), 0);
    }
    {
        SCOPED_TRACE("unreadable key file");
        int port = free_port();
        auto cfg = devel_config(dir, port);
        cfg["path_ssl_key"] = dir.file("missing-key.pem");
        KorvelProcess s(dir, cfg);
        // Exit status 1 with a log entry means the log was opened before the key was read, unlike
        // the missing server_threads case.
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_NE(slurp(log_path(dir, port)).find("Error running korvelWS server:"), std::string::npos);
    }
    {
        SCOPED_TRACE("a FIFO as the key file: refused at once, not waited on");
        int port = free_port();
        auto cfg = devel_config(dir, port);
        const std::string fifo = dir.file("key-fifo.pem");
        // Opening a FIFO for reading blocks until a writer appears, so the server has to reject
        // the key path by its file type before opening it.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        cfg["path_ssl_key"] = fifo;
        KorvelProcess s(dir, cfg);
        EXPECT_EQ(s.wait_exit(), 1);
        EXPECT_NE(slurp(log_path(dir, port)).find("Not a regular file: '" + fifo + "'"), std::string::npos)
            << slurp(log_path(dir, port));
    }
}

TEST(SpineLifeCycle, SuperuserIsRefusedBeforeAnythingElse) {
    // This case only runs as root, and as_nobody=false keeps the process from switching to nobody.
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir(true);
    int port = free_port();
    KorvelProcess s(dir, devel_config(dir, port), /*as_nobody=*/false);
    EXPECT_NE(s.wait_exit(), 0);
    // The whole output must be exactly this one line.
    EXPECT_EQ(s.output(), "korvelWS non può essere eseguito come utente root\n");
    // No temp directory was created, so the refusal came before any file was made.
    EXPECT_FALSE(std::filesystem::exists(dir.file("temp")));
}

}  // namespace
}  // namespace korvel
