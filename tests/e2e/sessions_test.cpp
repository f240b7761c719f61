// Sessions end to end: whoami over TLS for each source, and the 401 answers of token errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "libcommon/json_text.hpp"
#include "libcommon/timed_cache.hpp"
#include "support/https_stub.hpp"
#include "support/jwt_signer.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

TEST(SessionsEndToEnd, WhoamiForEachSourceAndTokenErrors) {
    TempDir dir(true);
    HttpsStub stub(dir);
    JwtSigner signer;
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    std::string veruzo = "Bearer VERUZO" + std::string(66, 'q');
    double now = now_seconds();
    std::string pg =
        to_json(json::object{{"iat", now}, {"exp", now + 600}, {"ses", json::object{{"tenantid", "pg"}}}});
    stub.set_routes(json::parse(R"({
        "/portal": {"by": "cookie", "answers": {"glsid_x": {"body": "{\"ses\": {\"tenantid\": \"portal\"}}"}}},
        "/pgsec": {"by": "authorization", "answers": {)" +
                                json_quote(veruzo) + R"(: {"body": )" + json_quote(pg) + R"(}}}})")
                        .as_object());

    int port = free_port();
    auto cfg = minimal_config(dir.path(), port);
    cfg["kws_auth_glsid"] = stub.url("/portal");
    cfg["kws_auth_pgsec"] = stub.url("/pgsec");
    cfg["jwt_public_key_data"] = signer.public_pem();
    cfg["max_http_bearer_size"] = 2048;
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();

    TlsClient c(port);
    auto r = c.post("/www/korvelws/whoami", "{}", {{"Cookie", "glsid_x=7:abc"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ses": {"tenantid": "portal"}, "auth": {"cookies": {"glsid_x": "7:abc"}}})");

    r = c.post("/www/korvelws/whoami", "{}", {{"Authorization", veruzo}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto s = json::parse(r.body).as_object();
    EXPECT_EQ(s.at("ses").at("tenantid"), "pg");
    EXPECT_EQ(s.at("auth").at("headers").at("Authorization").as_string(), veruzo);

    json::object claims{{"iat", static_cast<std::int64_t>(now)},
                        {"exp", static_cast<std::int64_t>(now + 600)},
                        {"aud", "urn:palvows"},
                        {"ses", json::object{{"tenantid", "jwt"}}}};
    std::string token = signer.sign(claims);
    r = c.post("/www/korvelws/whoami", "{}", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(r.status, 200) << r.body;
    s = json::parse(r.body).as_object();
    EXPECT_EQ(s.at("ses").at("tenantid"), "jwt");
    EXPECT_EQ(s.at("auth").at("headers").at("Authorization").as_string(), "Bearer " + token);

    // Token errors are 401 with the plain body; a verified caller on an unknown path gets 404
    // and an oversized body 413.
    claims["exp"] = static_cast<std::int64_t>(now - 5);
    for (const std::string& bad : {signer.sign(claims), signer.sign(claims, "none"), std::string("x.y.z")}) {
        r = c.post("/www/korvelws/whoami", "{}", {{"Authorization", "Bearer " + bad}});
        EXPECT_EQ(r.status_line, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(r.body, R"({"Exception": "InvalidAuthorization"})");
    }
    r = c.post("/www/no/such", "{}", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 404);
    r = c.post("/www/korvelws/whoami", std::string(2000, ' '), {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(server.stop(), 0);
}

// Forty "VERUZO" checks whose remote server takes 3 s each hold at most their share of the
// request threads: meanwhile another caller's JWT calls are answered as fast as ever (p99 within
// 100 ms), the checks beyond the share are refused 503 at once instead of waiting on a thread,
// and a check that failed is not asked again at once.
TEST(SessionsEndToEnd, SlowRemoteChecksLeaveTheOtherCallersTheirThreads) {
    TempDir dir(true);
    HttpsStub stub(dir);
    JwtSigner signer;
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    double now = now_seconds();
    std::string pg =
        to_json(json::object{{"iat", now}, {"exp", now + 600}, {"ses", json::object{{"tenantid", "pg"}}}});
    std::string refused = "Bearer VERUZO" + std::string(66, 'r');
    stub.set_routes(
        json::object{{"/pgsec", json::object{{"delay", 3}, {"default", json::object{{"body", pg}}}}}});

    int port = free_port();
    auto cfg = minimal_config(dir.path(), port);
    cfg["server_threads"] = 4;
    cfg["kws_auth_pgsec"] = stub.url("/pgsec");
    cfg["jwt_public_key_data"] = signer.public_pem();
    cfg["max_http_bearer_size"] = 2048;
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();

    json::object claims{{"iat", static_cast<std::int64_t>(now)},
                        {"exp", static_cast<std::int64_t>(now + 600)},
                        {"aud", "urn:palvows"},
                        {"ses", json::object{{"tenantid", "jwt"}}}};
    std::string jwt = "Bearer " + signer.sign(claims);
    TlsClient fast(port);
    ASSERT_EQ(fast.post("/www/korvelws/whoami", "{}", {{"Authorization", jwt}}).status, 200);

    constexpr int kSlow = 40;
    std::atomic<int> ok{0}, busy{0}, other{0}, started{0}, done{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.emplace_back([&, i] {
            std::string bearer = "Bearer VERUZO" + std::to_string(1000 + i) + std::string(62, 'q');
            try {
                TlsClient c(port, 30);
                ++started;
                int status = c.post("/www/korvelws/whoami", "{}", {{"Authorization", bearer}}).status;
                ++(status == 200 ? ok : status == 503 ? busy : other);
            } catch (...) {
                ++other;
            }
            ++done;
        });
    }
    ASSERT_TRUE(wait_until([&] { return started == kSlow; }, 30));
    // The JWT caller's latencies while the checks run, until the last has its answer: a call is
    // due every 20 ms and its latency counts from when it was due, so that a stall counts for
    // every call it held back, not just the one it caught.
    std::vector<double> ms;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; done < kSlow && i < 3000; ++i) {
        auto due = t0 + i * std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
        EXPECT_EQ(fast.post("/www/korvelws/whoami", "{}", {{"Authorization", jwt}}).status, 200);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    }
    for (auto& t : slow) t.join();
    std::sort(ms.begin(), ms.end());
    ASSERT_GE(ms.size(), 20u);
    double p99 = ms[ms.size() * 99 / 100];
    EXPECT_LE(p99, 100) << "JWT calls beside slow remote checks: p99 " << p99 << " ms, max " << ms.back();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ok + busy, kSlow);
    // Half of the four spare threads at most checked remotely; the rest were told to come back.
    EXPECT_GE(ok, 1);
    EXPECT_LE(ok, 2);

    // A refused credential is asked of the remote server once, not at every retry.
    stub.set_routes(json::object{{"/pgsec", json::object{{"default", json::object{{"body", "not json"}}}}}});
    auto before = stub.requests().size();
    auto asked = [&] { return stub.requests().size() - before; };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fast.post("/www/korvelws/whoami", "{}", {{"Authorization", refused}}).status, 401);
    EXPECT_EQ(asked(), 1u);
}

}  // namespace
}  // namespace korvel
