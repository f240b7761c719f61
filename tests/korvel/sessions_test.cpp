// Session resolution against a real local HTTPS stub (certificate of a test CA given through
// SSL_CERT_FILE) and tokens signed by the tests.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdlib>

#include "libcommon/errors.hpp"
#include "libcommon/http_client.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/https_stub.hpp"
#include "support/jwt_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

const std::optional<std::string> kHost = "https://tenant.example:8443";

class SessionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        stub_dir = new TempDir();
        stub = new HttpsStub(*stub_dir);
        signer = new JwtSigner();
        ::setenv("SSL_CERT_FILE", stub->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete signer;
        delete stub;
        delete stub_dir;
    }

    void SetUp() override {
        stub->clear_requests();
        stub->set_routes(json::object{});
        auto cfg = minimal_config(dir.path());
        cfg["kws_debug"] = true;
        cfg["kws_auth_glsid"] = stub->url("/portal");
        cfg["kws_auth_pgsec"] = stub->url("/pgsec");
        cfg["jwt_public_key_data"] = signer->public_pem();
        cfg["max_http_bearer_size"] = 4096;
        cfg["auth_reqs_timeout"] = 2;
        std::string path = dir.write("config.json", to_json(cfg, 4));
        ::testing::internal::CaptureStdout();
        // One server at a time: each holds its node's identity.
        server.reset();
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", path});
        ::testing::internal::GetCapturedStdout();
    }

    void set(const char* key, json::value v) {
        server->config().update([&](json::object& o) { o[key] = v; });
    }
    std::string log_text() { return slurp(server->server_log().path()); }

    // Resolution with the console kept quiet; returns the session or null.
    Session resolve(const std::optional<std::string>& cookie, const std::optional<std::string>& auth,
                    bool gatelink = true, const std::optional<std::string>& host = kHost) {
        ::testing::internal::CaptureStdout();
        try {
            Session s = server->sessions().get_request_session(host, cookie, auth, gatelink);
            ::testing::internal::GetCapturedStdout();
            return s;
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
    }

    static json::object claims(json::object extra = {}) {
        double now = now_seconds();
        json::object c{{"iss", "https://tenant"},
                       {"iat", static_cast<std::int64_t>(now)},
                       {"exp", static_cast<std::int64_t>(now + 600)},
                       {"aud", "urn:palvows"},
                       {"ses", json::object{{"tenantid", "t1"}}}};
        for (auto& kv : extra) c[kv.key()] = kv.value();
        return c;
    }

    static TempDir* stub_dir;
    static HttpsStub* stub;
    static JwtSigner* signer;
    TempDir dir;
    std::unique_ptr<KorvelServer> server;
};
TempDir* SessionsTest::stub_dir = nullptr;
HttpsStub* SessionsTest::stub = nullptr;
JwtSigner* SessionsTest::signer = nullptr;

TEST_F(SessionsTest, PortalTriesEachGlsidCookieAndSendsTheCompanyHint) {
    std::string good = R"({"iss": "https://portal", "exp": 99999999999, "ses": {"tenantid": "t9"}})";
    stub->set_routes(json::parse(R"({"/portal": {"by": "cookie", "answers": {
        "glsid_b": {"status": 200, "body": )" +
                                 json_quote(good) + R"(}},
        "default": {"status": 403, "body": "{\"error\": \"refused\"}"}}})")
                         .as_object());
    Session s = resolve("other=1; glsid_a=12:abc; glsid_b=\":xyz\"", std::nullopt);
    ASSERT_TRUE(s);
    EXPECT_EQ(to_json(s->at("auth")), R"({"cookies": {"glsid_b": ":xyz"}})");
    EXPECT_EQ(s->at("ses").at("tenantid"), "t9");
    auto reqs = stub->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].at("headers").at("X-QN-az-id"), "12");
    EXPECT_EQ(reqs[0].at("headers").at("Cookie"), "glsid_a=12:abc");
    EXPECT_EQ(reqs[1].at("headers").at("X-QN-az-id"), "");
    EXPECT_EQ(reqs[1].at("headers").at("Cookie"), "glsid_b=:xyz");
    EXPECT_EQ(reqs[0].at("method"), "GET");

    // A value without a colon sends "0".
    stub->clear_requests();
    resolve("glsid_c=plain", std::nullopt);
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(stub->requests()[0].at("headers").at("X-QN-az-id"), "0");
}

TEST_F(SessionsTest, PortalCacheHonoursExpiry) {
    std::string with_exp = R"({"exp": 99999999999, "ses": {}})";
    std::string without_exp = R"({"ses": {}})";
    stub->set_routes(json::parse(R"({"/portal": {"by": "cookie", "answers": {
        "glsid_e": {"body": )" + json_quote(with_exp) +
                                 R"(}, "glsid_n": {"body": )" + json_quote(without_exp) + R"(}}}})")
                         .as_object());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(resolve("glsid_e=1", std::nullopt));
    EXPECT_EQ(stub->requests().size(), 1u) << "a second request within the cache time reaches the stub";
    stub->clear_requests();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(resolve("glsid_n=1", std::nullopt));
    EXPECT_EQ(stub->requests().size(), 2u)
        << "a portal session without exp must never be served from the cache";
}

TEST_F(SessionsTest, PortalFailuresFallThroughToTheBearer) {
    stub->set_routes(json::parse(R"({"/portal": {"default": {"body": "this is not json"}}})").as_object());
    EXPECT_FALSE(resolve("glsid_a=1", std::nullopt));
    std::string log = log_text();
    EXPECT_NE(log.find("GLSID Authentication failed"), std::string::npos);
    EXPECT_NE(log.find("Exception:"), std::string::npos);
    EXPECT_NE(log.find("No valid session found"), std::string::npos);

    // Unreachable portal: next cookie, finally the Authorization header decides.
    set("kws_auth_glsid", json::object{{"*", "https://127.0.0.1:1/portal"}});
    std::string token = signer->sign(claims());
    Session s = resolve("glsid_a=1", "Bearer " + token);
    ASSERT_TRUE(s);
    EXPECT_EQ(to_json(s->at("auth")), "{\"headers\": {\"Authorization\": \"Bearer " + token + "\"}}");

    // No URL for the host and no "*": logged in every mode, then the bearer.
    set("kws_debug", false);
    set("kws_auth_glsid", json::object{{"https://other", "https://x"}});
    EXPECT_FALSE(resolve("glsid_a=1", std::nullopt));
    log = log_text();
    EXPECT_NE(log.find("Authentication failed\n"), std::string::npos);
    EXPECT_NE(log.find("Missing kws_auth_glsid for 'https://tenant.example:8443'"), std::string::npos);

    // Public paths ignore the cookie even when it would give a session.
    set("kws_auth_glsid", json::object{{"*", stub->url("/portal")}});
    stub->set_routes(json::parse(R"({"/portal": {"default": {"body": "{\"ses\": {}}"}}})").as_object());
    stub->clear_requests();
    EXPECT_FALSE(resolve("glsid_a=1", std::nullopt, /*gatelink=*/false));
    EXPECT_TRUE(stub->requests().empty());
    // A null portal setting turns the cookie route off.
    set("kws_auth_glsid", nullptr);
    EXPECT_FALSE(resolve("glsid_a=1", std::nullopt));
    EXPECT_TRUE(stub->requests().empty());
}

TEST_F(SessionsTest, PortalTriesAtMostFourCookiesWithinOneTimeLimit) {
    // auth_reqs_timeout is 2 s. Each case: the portal's delay, the number of "glsid_" cookies, the
    // most calls the portal may see.
    struct Case {
        double delay;
        int cookies;
        size_t most_calls;
    } cases[] = {
        {0, 400, 4},   // quick refusals: the first four cookies only
        {0.8, 12, 3},  // slow refusals: the third call gets what is left of the 2 s and times out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cookies);
        stub->clear_requests();
        json::object route{{"default", json::object{{"status", 403}, {"body", "{}"}}}};
        if (c.delay > 0) route["delay"] = c.delay;
        stub->set_routes(json::object{{"/portal", route}});
        std::string header;
        for (int i = 0; i < c.cookies; ++i)
            header += "glsid_" + std::to_string(i) + "=v" + std::to_string(i) + "; ";
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(resolve(header, std::nullopt));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto reqs = stub->requests();
        EXPECT_LE(reqs.size(), c.most_calls);
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].at("headers").at("Cookie"), "glsid_0=v0");
        // One time limit for the whole check, not one per cookie (slack for a loaded machine).
        EXPECT_LT(took, 2 + 1.5);
    }
}

TEST_F(SessionsTest, RemoteAnswersOverTheSessionSizeAreRefused) {
    set("max_session_size", 1000);
    std::string padded =
        R"({"ses": {}, "exp": 99999999999, "iat": 1, "pad": ")" + std::string(5000, 'x') + "\"}";
    // Each round has credentials of its own: a refused one is not asked again at once.
    auto v66 = [](char last) { return "Bearer VERUZO" + std::string(65, 'p') + last; };
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        json::object answer{{"body", padded}, {"chunked", chunked}};
        stub->set_routes(json::object{{"/portal", json::object{{"default", answer}}},
                                      {"/pgsec", json::object{{"default", answer}}}});
        EXPECT_FALSE(resolve(chunked ? "glsid_a=1" : "glsid_a=0", std::nullopt));
        EXPECT_FALSE(resolve(std::nullopt, v66(chunked ? '1' : '0')));
        EXPECT_NE(log_text().find("the answer is larger than 1000 bytes"), std::string::npos);
    }
    // The same session within the limit is accepted.
    std::string small = R"({"ses": {}, "exp": 99999999999, "iat": 1})";
    stub->set_routes(json::object{{"/portal", json::object{{"default", json::object{{"body", small}}}}},
                                  {"/pgsec", json::object{{"default", json::object{{"body", small}}}}}});
    EXPECT_TRUE(resolve("glsid_a=2", std::nullopt));
    EXPECT_TRUE(resolve(std::nullopt, v66('2')));
}

TEST_F(SessionsTest, HttpClientBodyBound) {
    // The bound counts the body bytes: exactly the limit passes, one more fails, with or without
    // a declared length.
    std::string body(2000, 'b');
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked);
        stub->set_routes(json::object{
            {"/big", json::object{{"default", json::object{{"body", body}, {"chunked", chunked}}}}}});
        HttpClientRequest req;
        req.url = stub->url("/big");
        req.max_body = 2000;
        EXPECT_EQ(http_request(req).body, body);
        req.max_body = 1999;
        EXPECT_THROW(http_request(req), OSError);
        req.max_body = 0;
        EXPECT_THROW(http_request(req), OSError);
        req.max_body.reset();
        EXPECT_EQ(http_request(req).body.size(), 2000u);
    }
}

TEST_F(SessionsTest, RequestValuesAreCutInLogLines) {
    set("kws_debug", false);
    set("kws_auth_glsid", json::object{{"https://other", "https://x"}});
    set("kws_auth_pgsec", json::object{});
    std::string host = "https://" + std::string(65536, 'h');
    EXPECT_FALSE(resolve("glsid_a=1", std::nullopt, true, host));
    EXPECT_FALSE(resolve(std::nullopt, "Bearer VERUZO" + std::string(66, 'z'), true, host));
    std::string log = log_text();
    EXPECT_LT(log.size(), 2000u) << "the Host header went into the log whole";
    EXPECT_NE(log.find("Missing kws_auth_glsid for 'https://hhh"), std::string::npos);
    EXPECT_NE(log.find("h...[65244 bytes cut]'"), std::string::npos) << log;
    EXPECT_NE(log.find("Missing kws_auth_pgsec for 'https://hhh"), std::string::npos);
}

TEST_F(SessionsTest, VeruzoCheckAndBearerRouting) {
    std::string v66 = "Bearer VERUZO" + std::string(66, 'k');
    ASSERT_EQ(v66.size(), 79u);
    double now = now_seconds();
    std::string full = to_json(json::object{{"iat", now}, {"exp", now + 60}, {"ses", json::object{}}});
    std::string no_exp = to_json(json::object{{"iat", now}, {"ses", json::object{}}});
    std::string v66b = "Bearer VERUZO" + std::string(66, 'b');
    stub->set_routes(json::parse(R"({"/pgsec": {"by": "authorization", "answers": {
        )" + json_quote(v66) + R"(: {"body": )" +
                                 json_quote(full) + R"(},
        )" + json_quote(v66b) + R"(: {"body": )" +
                                 json_quote(no_exp) + R"(}}}})")
                         .as_object());
    Session s = resolve(std::nullopt, v66);
    ASSERT_TRUE(s);
    EXPECT_EQ(to_json(s->at("auth")), "{\"headers\": {\"Authorization\": \"" + v66 + "\"}}");
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_EQ(stub->requests()[0].at("headers").at("Authorization").as_string(), v66);
    EXPECT_FALSE(stub->requests()[0].at("headers").as_object().contains("Cookie"));
    // Served from the bearer cache the second time.
    ASSERT_TRUE(resolve(std::nullopt, v66));
    EXPECT_EQ(stub->requests().size(), 1u);

    EXPECT_FALSE(resolve(std::nullopt, v66b));
    EXPECT_NE(log_text().find("Missing 'exp' from 'https://tenant.example:8443', session:\n"),
              std::string::npos);

    // 65 and 67 characters after the prefix go to the JWT check, which finds no token there.
    for (int n : {65, 67}) {
        SCOPED_TRACE(n);
        EXPECT_THROW(resolve(std::nullopt, "Bearer VERUZO" + std::string(static_cast<size_t>(n), 'k')),
                     DecodeError);
    }
    // Without a URL: logged in every mode, null.
    set("kws_auth_pgsec", json::object{});
    EXPECT_FALSE(resolve(std::nullopt, "Bearer VERUZO" + std::string(66, 'z')));
    EXPECT_NE(log_text().find("Missing kws_auth_pgsec for 'https://tenant.example:8443'"), std::string::npos);
}

TEST_F(SessionsTest, BearerHeaderRules) {
    EXPECT_FALSE(resolve(std::nullopt, ""));
    EXPECT_FALSE(resolve(std::nullopt, "bearer " + signer->sign(claims())));
    EXPECT_FALSE(resolve(std::nullopt, "Basic abc"));
    EXPECT_FALSE(resolve(std::nullopt, std::nullopt));

    // The size limit counts the whole header and applies before any parsing, outside debug mode.
    set("kws_debug", false);
    set("max_http_bearer_size", 256);
    std::string h256 = "Bearer " + std::string(249, 'x');
    std::string h257 = h256 + "x";
    EXPECT_THROW(resolve(std::nullopt, h256), DecodeError);
    EXPECT_FALSE(resolve(std::nullopt, h257));
    set("kws_debug", true);
    EXPECT_THROW(resolve(std::nullopt, h257), DecodeError);
}

TEST_F(SessionsTest, JwtVerification) {
    JwtSigner other;
    double now = now_seconds();
    struct Case {
        const char* name;
        std::string token;
        const char* error;  // kind thrown, or "" for a session, "null" for no session
    } cases[] = {
        {"valid, aud text", signer->sign(claims()), ""},
        {"valid, aud array", signer->sign(claims({{"aud", json::array{"urn:other", "urn:kwsadmin"}}})), ""},
        {"expired", signer->sign(claims({{"exp", now - 10}})), "ExpiredSignatureError"},
        {"wrong audience", signer->sign(claims({{"aud", "urn:other"}})), "InvalidAudienceError"},
        {"audience array of others", signer->sign(claims({{"aud", json::array{"a", "b"}}})),
         "InvalidAudienceError"},
        {"no audience",
         [&] {
             auto c = claims();
             c.erase("aud");
             return signer->sign(c);
         }(),
         "InvalidAudienceError"},
        {"bad signature", other.sign(claims()), "DecodeError"},
        {"malformed", "abc.def", "DecodeError"},
        {"garbage parts", "!!.??.**", "DecodeError"},
        {"alg none", signer->sign(claims(), "none"), "DecodeError"},
        {"HS256 with the public key as secret", signer->sign(claims(), "HS256"), "DecodeError"},
        {"missing iat",
         [&] {
             auto c = claims();
             c.erase("iat");
             return signer->sign(c);
         }(),
         "null"},
        {"missing exp",
         [&] {
             auto c = claims();
             c.erase("exp");
             return signer->sign(c);
         }(),
         "null"},
        {"missing ses",
         [&] {
             auto c = claims();
             c.erase("ses");
             return signer->sign(c);
         }(),
         "null"},
        {"iat below session_min_iat", signer->sign(claims({{"iat", 1000}})), "null"},
        // Critical extensions must be understood, and we understand none.
        {"crit header", signer->sign_payload(to_json(claims()), "RS256", {{"crit", json::array{"exp"}}}),
         "DecodeError"},
        {"crit header, empty", signer->sign_payload(to_json(claims()), "RS256", {{"crit", json::array{}}}),
         "DecodeError"},
        // Time claims beyond a 64-bit time in seconds are no time (2^64 would never expire).
        {"exp 2^64",
         signer->sign_payload(R"({"iss": "https://tenant", "iat": 3000, "exp": 18446744073709551616,)"
                              R"( "aud": "urn:palvows", "ses": {"tenantid": "t1"}})"),
         "DecodeError"},
        {"exp 1e300", signer->sign(claims({{"exp", 1e300}})), "DecodeError"},
        {"exp -1e300", signer->sign(claims({{"exp", -1e300}})), "DecodeError"},
        {"iat 1e300", signer->sign(claims({{"iat", 1e300}})), "DecodeError"},
        {"nbf -1e300", signer->sign(claims({{"nbf", -1e300}})), "DecodeError"},
        {"iat a text", signer->sign(claims({{"iat", "now"}})), "DecodeError"},
        {"exp 2^62 accepted", signer->sign(claims({{"exp", std::int64_t(1) << 62}})), ""},
    };
    set("session_min_iat", 2000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->sessions().cached_bearer_sessions().clear();
        try {
            Session s = resolve(std::nullopt, "Bearer " + c.token);
            if (std::string(c.error).empty()) {
                ASSERT_TRUE(s);
                EXPECT_EQ(s->at("ses").at("tenantid"), "t1");
                EXPECT_EQ(to_json(s->at("auth")),
                          "{\"headers\": {\"Authorization\": \"Bearer " + c.token + "\"}}");
            } else {
                EXPECT_STREQ(c.error, "null");
                EXPECT_FALSE(s);
            }
        } catch (const KorvelError& e) {
            EXPECT_EQ(e.kind(), c.error) << e.what();
        }
    }
    std::string log = log_text();
    EXPECT_NE(log.find("JWT Authentication failed"), std::string::npos);
    EXPECT_NE(log.find("Missing 'iat' from 'https://tenant.example:8443'"), std::string::npos);
    EXPECT_NE(log.find("Iat too old from 'https://tenant.example:8443'"), std::string::npos);
}

TEST_F(SessionsTest, CachedBearerSurvivesARaisedIssueFloorAndFailuresAreNotCached) {
    std::string token = signer->sign(claims({{"iat", 5000}}));
    ASSERT_TRUE(resolve(std::nullopt, "Bearer " + token));
    set("session_min_iat", 6000);
    EXPECT_TRUE(resolve(std::nullopt, "Bearer " + token));  // still cached
    server->sessions().cached_bearer_sessions().clear();
    EXPECT_FALSE(resolve(std::nullopt, "Bearer " + token));
    EXPECT_EQ(server->sessions().cached_bearer_sessions().size(), 0u);
}

// Who a key speaks for: the installation's ("*") for anyone, a host's own only for that host.
TEST_F(SessionsTest, TenantKeySpeaksOnlyForItsOwnHost) {
    JwtSigner tenant_a;
    set("jwt_public_key_data",
        json::object{{"*", signer->public_pem()}, {"https://a", tenant_a.public_pem()}});
    struct Case {
        const char* name;
        const JwtSigner& by;
        json::object claims;
        std::string host;
        const char* error;  // kind thrown, or "" for a session
    } cases[] = {
        {"own key, own iss", tenant_a, claims({{"iss", "https://a"}}), "https://a", ""},
        {"own key, admin audience", tenant_a, claims({{"iss", "https://a"}, {"aud", "urn:kwsadmin"}}),
         "https://a", "InvalidAudienceError"},
        {"own key, admin audience in a list", tenant_a,
         claims({{"iss", "https://a"}, {"aud", json::array{"urn:palvows", "urn:kwsadmin"}}}), "https://a",
         "InvalidAudienceError"},
        {"own key, another tenant's iss", tenant_a, claims({{"iss", "https://b"}}), "https://a",
         "DecodeError"},
        {"own key, no iss", tenant_a,
         [] {
             auto c = claims();
             c.erase("iss");
             return c;
         }(),
         "https://a", "DecodeError"},
        {"own key, iss of another spelling", tenant_a, claims({{"iss", "https://a:443"}}), "https://a",
         "DecodeError"},
        {"installation key, admin, any host", *signer, claims({{"aud", "urn:kwsadmin"}}), "https://c", ""},
        {"installation key, another tenant's iss", *signer, claims({{"iss", "https://b"}}), "https://c", ""},
        // A host with a key of its own is checked by that key only, not the installation's.
        {"installation key on a host with its own", *signer, claims({{"iss", "https://a"}}), "https://a",
         "DecodeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->sessions().cached_bearer_sessions().clear();
        try {
            Session s = resolve(std::nullopt, "Bearer " + c.by.sign(c.claims), true, c.host);
            EXPECT_STREQ(c.error, "");
            EXPECT_TRUE(s);
        } catch (const KorvelError& e) {
            EXPECT_EQ(e.kind(), c.error) << e.what();
        }
    }
}

// Remote checks configured for one host are held to the same rule; a refusal is no session.
TEST_F(SessionsTest, TenantRemoteChecksSpeakOnlyForTheirHost) {
    const std::string host = "https://a";
    auto answer = [](const char* iss, const char* aud) {
        return json::object{
            {"default", json::object{{"status", 200},
                                     {"body", to_json(json::object{{"iss", iss},
                                                                   {"iat", 1},
                                                                   {"exp", 99999999999},
                                                                   {"aud", aud},
                                                                   {"ses", {{"tenantid", "t"}}}})}}}};
    };
    stub->set_routes(json::object{{"/own", answer("https://a", "urn:palvows")},
                                  {"/admin", answer("https://a", "urn:kwsadmin")},
                                  {"/other", answer("https://b", "urn:palvows")}});
    const std::string veruzo = "Bearer VERUZO" + std::string(66, 'v');
    for (const char* route : {"/own", "/admin", "/other"}) {
        SCOPED_TRACE(route);
        const bool ok = std::string(route) == "/own";
        server->sessions().cached_bearer_sessions().clear();
        server->sessions().cached_gatelink_sessions().clear();
        set("kws_auth_pgsec", json::object{{host, stub->url(route)}});
        set("kws_auth_glsid", json::object{{host, stub->url(route)}});
        EXPECT_EQ(static_cast<bool>(resolve(std::nullopt, veruzo, true, host)), ok);
        EXPECT_EQ(static_cast<bool>(resolve("glsid_x=1", std::nullopt, true, host)), ok);
        // The same answers through the installation's checks speak for anyone.
        server->sessions().cached_bearer_sessions().clear();
        server->sessions().cached_gatelink_sessions().clear();
        set("kws_auth_pgsec", json::object{{"*", stub->url(route)}});
        set("kws_auth_glsid", json::object{{"*", stub->url(route)}});
        EXPECT_TRUE(resolve(std::nullopt, veruzo, true, host));
        EXPECT_TRUE(resolve("glsid_x=1", std::nullopt, true, host));
    }
}

TEST_F(SessionsTest, DevelopmentSessionWinsOverEverything) {
    set("devel_session", json::parse(R"({"ses": {"tenantid": "dev"}})"));
    Session s = resolve("glsid_a=1", "Bearer " + signer->sign(claims()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->at("ses").at("tenantid"), "dev");
    EXPECT_TRUE(stub->requests().empty());
}

TEST_F(SessionsTest, JwtKeyPerHostWithFallback) {
    JwtSigner other;
    set("jwt_public_key_data", json::object{{"*", signer->public_pem()}, {"https://b", other.public_pem()}});
    const auto own = claims({{"iss", "https://b"}});
    EXPECT_TRUE(resolve(std::nullopt, "Bearer " + other.sign(own), true, "https://b"));
    EXPECT_THROW(resolve(std::nullopt, "Bearer " + other.sign(own), true, "https://a"), DecodeError);
    set("jwt_public_key_data", json::object{});
    EXPECT_THROW(resolve(std::nullopt, "Bearer " + signer->sign(claims())), ValueError);
}

}  // namespace
}  // namespace korvel
