// The HTTPS transport end to end: slow and stalled clients hold no request thread, bodies read
// at a minimum rate, HTTP framing faults answered before the connection closes, HTTP/1.0, and
// the TLS versions and suites the server accepts.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "libcommon/json_text.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kPing = "/www/korvelws/node/ping";
constexpr const char* kEcho = "/www/palvows/prod/s1/echo";
constexpr const char* kSlow = "/www/palvows/prod/s1/slow";

// A server with four request threads, an echo service and a slow one (two seconds) on a pool of
// two test workers, and body rate windows of one second so that a stalled body is cut quickly.
struct Transport {
    explicit Transport(std::int64_t max_request = 1024, std::int64_t min_rate = 1 << 20) : port(free_port()) {
        dir.write("env/prod/echo.json", R"({"program": "body", "encoding": "utf-8", "lang": "cobol",
            "wait": true, "content-type": "application/json", "worker-timeout": 5})");
        dir.write("env/prod/slow.json", R"({"program": "begun;sleep:2;reply:{}", "encoding": "utf-8",
            "lang": "cobol", "wait": true, "content-type": "application/json", "worker-timeout": 10})");
        dir.write("resources.json",
                  R"({"tid:https://tenant": {"env:prod": {"start:*": {"urn:fsamb1": {"cls": "env",
            "data": {"PATH_AMBIENTE": ")" +
                      dir.path() + R"(/env/prod"}}}, "start:s1": {}}}})");
        auto cfg = minimal_config(dir.path(), port);
        cfg["max_request_size"] = max_request;
        cfg["max_http_request_size"] = max_request;
        cfg["http_body_min_rate"] = min_rate;
        cfg["http_body_rate_window"] = 1;
        cfg["resources_db"] = dir.file("resources.json");
        cfg["kws_workers"] =
            json::object{{"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, true, 2,
                                                {{"KWS_TEST_BEGUN_FILE", dir.file("begun.txt")}})}};
        cfg["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
            "ses": {"tenantid": "t1", "userid": 7}})");
        server = std::make_unique<KorvelProcess>(dir, cfg);
    }

    TempDir dir{true};
    int port;
    std::unique_ptr<KorvelProcess> server;
};

std::string header_of(const std::string& method, const std::string& path, const std::string& extra,
                      const std::string& version = "HTTP/1.1") {
    return method + " " + path + " " + version + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           extra + "\r\n";
}

TEST(Transport, StalledAndDribblingClientsHoldNoRequestThread) {
    Transport t;
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();

    // Eight bodies announced and never sent: each passes the session and size checks, so the
    // server waits for its body, twice as many as it has request threads.
    std::vector<std::unique_ptr<TlsClient>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<TlsClient>(t.port, 5));
        stalled.back()->send(header_of("POST", kPing, "Content-Length: 100\r\n") + "{}");
    }
    // Eight headers dribbled a byte at a time for as long as the normal calls run.
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<TlsClient>> dribblers;
    for (int i = 0; i < 8; ++i) dribblers.push_back(std::make_unique<TlsClient>(t.port, 5));
    std::thread dribble([&] {
        std::string header = header_of("POST", kPing, "Content-Length: 2\r\n");
        for (std::size_t k = 0; !done && k < header.size() - 1; ++k) {
            for (auto& d : dribblers) d->send(header.substr(k, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // Fifty normal calls on fresh connections, OPTIONS among them, each with a 2 s deadline.
    std::atomic<int> ok{0};
    auto started = Clock::now();
    std::vector<std::thread> callers;
    for (int c = 0; c < 10; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < 5; ++i) {
                try {
                    TlsClient client(t.port, 2);
                    auto r = (c + i) % 5 == 0 ? client.request("OPTIONS", kPing, {}) : client.post(kPing);
                    if (r.status == 200) ++ok;
                } catch (const std::exception&) {
                    // counted as missing below
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    auto elapsed = Clock::now() - started;
    done = true;
    dribble.join();
    EXPECT_EQ(ok.load(), 50);
    EXPECT_LT(elapsed, std::chrono::seconds(2));

    // The stalled bodies bring nothing within a rate window: they are cut, well before the
    // clients' own 5 s receive time-out.
    auto cut_wait = Clock::now();
    for (auto& s : stalled) EXPECT_TRUE(s->closed_by_peer());
    EXPECT_LT(Clock::now() - cut_wait, std::chrono::seconds(4));
}

// A call that waits on its worker holds its own request thread, not the other connections of its
// context: a spare takes those over. With slow calls on every request thread (two running, two
// waiting for a worker), fresh connections, spread over every context, still get their pings and
// OPTIONS answered.
TEST(Transport, SlowCallsHoldNoConnectionThread) {
    Transport t;
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    std::atomic<int> slow_ok{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 4; ++i) {
        slow.emplace_back([&] {
            TlsClient c(t.port, 15);
            if (c.post(kSlow).status == 200) ++slow_ok;
        });
    }
    auto begun = [&] {
        std::ifstream in(t.dir.file("begun.txt"));
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    EXPECT_TRUE(wait_until([&] { return begun() >= 2; }, 10));
    EXPECT_EQ(begun(), 2);

    auto started = Clock::now();
    for (int i = 0; i < 20; ++i) {
        TlsClient c(t.port, 2);
        EXPECT_EQ((i % 4 == 0 ? c.request("OPTIONS", kPing, {}) : c.post(kPing)).status, 200);
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
    for (auto& th : slow) th.join();
    EXPECT_EQ(slow_ok.load(), 4);

    // A body that comes after the request's check has run is read asynchronously, then served.
    TlsClient late(t.port, 5);
    late.send(header_of("POST", kEcho, "Content-Length: 11\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    late.send(R"({"late": 1})");
    auto r = late.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"late": 1})");
    EXPECT_EQ(late.post(kEcho, "{}").status, 200);
}

TEST(Transport, SlowButSteadyLargeUploadIsAccepted) {
    // 16 MiB at two and a half times the configured minimum of 2 MiB per second (as 280 KB/s is
    // to the default minimum, many times over): the rate, not the size, decides whether an upload
    // goes on.
    Transport t(17 << 20, 2 << 20);
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    constexpr std::size_t kSize = 16 << 20, kPiece = 64 << 10;
    constexpr double kRate = 5.0 * (1 << 20);
    TlsClient c(t.port, 10);
    c.send(header_of("POST", kPing, "Content-Length: " + std::to_string(kSize) + "\r\n"));
    std::string piece(kPiece, ' ');
    auto started = Clock::now();
    for (std::size_t sent = 0; sent < kSize; sent += kPiece) {
        std::this_thread::sleep_until(started + std::chrono::duration<double>(sent / kRate));
        c.send(piece);
    }
    EXPECT_EQ(c.read_response().status, 200);
    EXPECT_EQ(c.post(kPing).status, 200);  // the connection goes on
}

TEST(Transport, StalledUploadIsCutAfterItsWindow) {
    Transport t(17 << 20, 1 << 20);
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    TlsClient c(t.port, 10);
    c.send(header_of("POST", kPing, "Content-Length: " + std::to_string(16 << 20) + "\r\n"));
    c.send(std::string(2 << 20, ' '));  // two windows' worth, then nothing
    auto started = Clock::now();
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
}

TEST(Transport, FramingFaultsAndTheirAnswers) {
    Transport t;
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // the echoed body, for answers that carry one
        bool closes;
        const char* version = "HTTP/1.1 ";
    } cases[] = {
        {"chunked body read whole",
         header_of("POST", kEcho, "Transfer-Encoding: chunked\r\n") + "3\r\n{\"a\r\n5\r\n\": 1}\r\n0\r\n\r\n",
         200, R"({"a": 1})", false},
        {"chunked body over the limit",
         header_of("POST", kEcho, "Transfer-Encoding: chunked\r\n") + "400\r\n" + std::string(1024, ' ') +
             "\r\n1\r\n \r\n0\r\n\r\n",
         413, "", true},
        {"malformed chunk stream",
         header_of("POST", kEcho, "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n", 400, "", true},
        {"transfer coding other than chunked", header_of("POST", kEcho, "Transfer-Encoding: gzip\r\n") + "{}",
         400, "", true},
        {"conflicting Content-Length",
         header_of("POST", kEcho, "Content-Length: 2\r\nContent-Length: 3\r\n") + "{}", 400, "", true},
        {"Content-Length beside chunked",
         header_of("POST", kEcho, "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n") +
             "2\r\n{}\r\n0\r\n\r\n",
         400, "", true},
        {"one Content-Length repeated in a list", header_of("POST", kEcho, "Content-Length: 2, 2\r\n") + "{}",
         400, "", true},
        {"chunked in HTTP/1.0",
         header_of("POST", kEcho, "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.0") +
             "2\r\n{}\r\n0\r\n\r\n",
         400, "", true, "HTTP/1.0 "},
        {"malformed request line", "GARBAGE\r\n\r\n", 400, "", true},
        {"malformed header field", "POST /www HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "", true},
        {"oversized header", header_of("POST", kPing, "X-Big: " + std::string(70000, 'x') + "\r\n"), 431, "",
         true},
        {"HTTP/1.1 asking to close",
         header_of("POST", kEcho, "Connection: close\r\nContent-Length: 2\r\n") + "{}", 200, "{}", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TlsClient c(t.port, 5);
        c.send(k.request);
        auto r = c.read_response();
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.body, k.body);
        EXPECT_EQ(r.status_line.substr(0, 9), k.version);
        ASSERT_NE(r.header("Connection"), nullptr);
        EXPECT_EQ(*r.header("Connection"), k.closes ? "close" : "keep-alive");
        if (k.closes) {
            EXPECT_TRUE(c.closed_by_peer());
        } else {
            EXPECT_EQ(c.post(kPing).status, 200);
        }
    }
}

// The server's log file (the only one in its temp folder).
std::string server_log_text(const TempDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.file("temp")))
        if (e.path().filename().string().starts_with("kws_") && e.path().extension() == ".log")
            return slurp(e.path().string());
    return "";
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Out of descriptors, the server refuses new connections at once (with the descriptor it keeps
// spare for that) instead of leaving them to time out, answers a call that needs a file it
// cannot open 503 (not 404 for a service it has not read yet), logs the episode once, and
// accepts again as soon as descriptors are free.
TEST(Transport, OutOfDescriptorsRefusesAtOnceAndRecovers) {
    // The server starts with a descriptor limit of 64 (inherited from this process for the
    // moment of its start); the connections below use up what it leaves.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low{64, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    Transport t;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    t.dir.write("env/prod/later.json", R"({"program": "reply:{}", "encoding": "utf-8", "lang": "cobol",
        "wait": false, "content-type": "application/json", "worker-timeout": 5})");
    TlsClient kept(t.port, 10);
    ASSERT_EQ(kept.post(kPing).status, 200);

    // Connections until one is refused: its handshake ends at once, well before the client's own
    // 20 s time-out.
    std::vector<std::unique_ptr<TlsClient>> held;
    bool refused = false;
    auto begun = Clock::now();
    for (int i = 0; i < 100 && !refused; ++i) {
        try {
            held.push_back(std::make_unique<TlsClient>(t.port, 20));
        } catch (const std::exception&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(15)) << "a refused client waited for its time-out";

    // A batch submit of a service not read yet: its descriptor cannot be opened now.
    auto r = kept.post("/www/palvows/prod/s1/later", "{}");
    EXPECT_EQ(r.status, 503) << r.body;

    held.clear();
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                TlsClient c(t.port, 5);
                return c.post(kPing).status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        20));
    EXPECT_EQ(kept.post("/www/palvows/prod/s1/later", "{}").status, 200);
    ASSERT_TRUE(
        wait_until([&] { return count_of(server_log_text(t.dir), "Accepting connections again") == 1; }, 10))
        << server_log_text(t.dir);
    std::string log = server_log_text(t.dir);
    EXPECT_EQ(count_of(log, "Out of file descriptors"), 1u) << log;
}

TEST(Transport, Http10IsAnsweredInHttp10) {
    Transport t;
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    struct Case {
        const char* name;
        std::string extra;
        bool keep_alive;
    } cases[] = {
        {"closes by default", "", false},
        {"keep-alive when asked", "Connection: keep-alive\r\n", true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TlsClient c(t.port, 5);
        for (int i = 0; i < (k.keep_alive ? 2 : 1); ++i) {
            c.send(header_of("POST", kEcho, k.extra + "Content-Length: 8\r\n", "HTTP/1.0") + R"({"a": 1})");
            auto r = c.read_response();
            EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
            EXPECT_EQ(r.body, R"({"a": 1})");
            EXPECT_FALSE(r.chunked);
            EXPECT_EQ(r.header("Transfer-Encoding"), nullptr);
            ASSERT_NE(r.header("Content-Length"), nullptr);
            EXPECT_EQ(*r.header("Content-Length"), "8");
            EXPECT_EQ(*r.header("Connection"), k.keep_alive ? "keep-alive" : "close");
        }
        if (!k.keep_alive) {
            EXPECT_TRUE(c.closed_by_peer());
        }
    }
}

// Connects with the given protocol versions and TLS 1.2 suites; the suite agreed on, or empty
// when the handshake is refused.
std::string agreed_suite(int port, int min_version, int max_version, const char* ciphers) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(ctx.get(), min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    // The client's own floor goes, so that a refusal is the server's.
    std::string list = std::string(ciphers) + ":@SECLEVEL=0";
    if (SSL_CTX_set_cipher_list(ctx.get(), list.c_str()) != 1) throw std::runtime_error("cipher list");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string suite;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) suite = SSL_get_cipher_name(ssl);
        SSL_free(ssl);
    }
    ::close(fd);
    ERR_clear_error();
    return suite;
}

TEST(Transport, TlsVersionsAndSuites) {
    Transport t;
    ASSERT_TRUE(t.server->wait_ready()) << t.server->output();
    struct Case {
        const char* name;
        int min_version, max_version;
        const char* ciphers;
        std::string agreed;  // empty: refused
    } cases[] = {
        {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL", ""},
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL", ""},
        {"TLS 1.2 without forward secrecy, CBC", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:AES256-SHA256",
         ""},
        {"TLS 1.2 without forward secrecy, GCM", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256", ""},
        {"TLS 1.2 forward secret but not AEAD", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", ""},
        // The server's order wins over the client's.
        {"TLS 1.2 server preference", TLS1_2_VERSION, TLS1_2_VERSION,
         "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, "ALL", "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(agreed_suite(t.port, k.min_version, k.max_version, k.ciphers), k.agreed);
    }
    // A refused handshake leaves the server serving.
    TlsClient c(t.port);
    EXPECT_EQ(c.post(kPing).status, 200);
}

}  // namespace
}  // namespace korvel
