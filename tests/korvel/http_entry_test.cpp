/*
 * Drives the gateway entry point `common_web_application`, and its split form
 * `check_request`/`serve_request`, against a `KorvelServer` built from a temporary config. The
 * handlers either record what they receive or fail on purpose. Every call goes through the
 * fixture's `call`, which hands the body over through a counting reader, so a test can check both
 * the answer and whether the body was read at all. Config keys are changed through `set`, which
 * rewrites the live server configuration, so a change lasts for the rest of the test unless a case
 * puts it back. The cases pin down an order: a session check before the size limit, and both
 * before any body read.
 */
#include "libkorvel/http_entry.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::TempDir;

// Test handlers: echo what they were given, or misbehave on purpose.
KorvelServer* g_seen_server = nullptr;
// Filled only by `do_echo`, so a test reads them right after a call that reached that handler.
// They keep their last values from earlier calls and tests.
Selector g_seen_selector;
std::string g_seen_body;
std::optional<std::string> g_seen_rhost;
std::optional<std::string> g_seen_query;

// Prefixes the body with "echo:" so a test can tell the handler's output from the raw request body
// it was given.
HandlerResult do_echo(KorvelServer& s, const HandlerRequest& r) {
    g_seen_server = &s;
    g_seen_selector = r.selector;
    g_seen_body = r.body;
    g_seen_rhost = r.rhost;
    g_seen_query = r.query;
    return {200, Bytes{"echo:" + r.body}, "application/json", "utf-8"};
}
HandlerResult do_text(KorvelServer&, const HandlerRequest&) {
    // Returns `Text` rather than `Bytes`, with a latin-1 charset, so the entry point's text
    // conversion and the charset in the Content-Type header are exercised.
    return {200, Text{"\xc3\xa8"}, "text/csv", "latin-1"};
}
HandlerResult do_fail(KorvelServer&, const HandlerRequest&) { throw ValueError("handler broke"); }
// Status 299 is not a plain 200. The FailuresBecome500 test expects the entry point to answer 500
// for it.
HandlerResult do_odd_status(KorvelServer&, const HandlerRequest&) {
    return {299, Bytes{}, "application/json", "utf-8"};
}
// A default-built `Body`, which the entry point is expected to turn into a 500.
HandlerResult do_null_body(KorvelServer&, const HandlerRequest&) {
    return {200, Body{}, "application/json", "utf-8"};
}

// Builds a fresh server per test, with every sample handler registered, and a `devel_session` so
// requests carry a session by default.
class HttpEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tenantid "t1" session is echoed back verbatim in the debug 404 body, so the two must
        // match.
        auto cfg = korvel::testing::minimal_config(dir.path());
        cfg["devel_session"] = json::parse(R"({"iss": "https://t", "exp": 0, "ses": {"tenantid": "t1"}})");
        std::string path = dir.write("config.json", to_json(cfg, 4));
        // One server at a time: each holds its node's identity.
        server.reset();
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", path});
        server->register_path("/korvelws/node/ping", &do_echo, "do_echo");
        server->register_path("/text/*", &do_text, "do_text");
        server->register_path("/fail", &do_fail, "do_fail");
        server->register_path("/odd", &do_odd_status, "do_odd_status");
        server->register_path("/null", &do_null_body, "do_null_body");
    }

    // Takes effect on the very next call, with no server rebuild; earlier values are not restored
    // automatically.
    void set(const char* key, json::value v) {
        server->config().update([&](json::object& o) { o[key] = v; });
    }

    // Builds a JSON POST for "example.org:8443" with a Content-Length matching the body. An empty
    // body gives "0". The body itself is kept in `pending_body`, because the entry point pulls it
    // later through the reader rather than from the request.
    GatewayRequest req(std::string path, std::string body = "") {
        GatewayRequest r;
        r.REQUEST_METHOD = "POST";
        r.CONTENT_TYPE = "application/json";
        r.PATH_INFO = std::move(path);
        r.HTTP_HOST = "example.org:8443";
        r.CONTENT_LENGTH = std::to_string(body.size());
        pending_body = std::move(body);
        return r;
    }

    // The reader returns the whole body in one go and asserts that the requested size equals the
    // stashed body's size. A misparsed Content-Length therefore shows up as a failure, and
    // `body_reads` tells whether the body was requested at all.
    HttpAnswer call(const GatewayRequest& r) {
        body_reads = 0;
        return common_web_application(*server, r, [this](std::size_t n) {
            ++body_reads;
            EXPECT_EQ(n, pending_body.size());
            return pending_body;
        });
    }

    TempDir dir;
    std::unique_ptr<KorvelServer> server;
    std::string pending_body;
    int body_reads = 0;
};

// Returns the first matching value, or `nullptr` so that `EXPECT_STREQ` fails cleanly when the
// header is missing. The pointer is valid only while the answer's header list lives.
const char* header(const HttpAnswer& a, const std::string& name) {
    for (const auto& [k, v] : *a.headers)
        if (k == name) return v.c_str();
    return nullptr;
}

TEST_F(HttpEntryTest, OptionsAnswersWithoutLookingFurther) {
    set("devel_session", nullptr);
    GatewayRequest r;
    r.REQUEST_METHOD = "OPTIONS";
    r.PATH_INFO = "/nothing/registered/here";
    auto a = call(r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.reason, "OK");
    EXPECT_TRUE(a.body.empty());
    ASSERT_EQ(a.headers->size(), 7u);
    const char* names[] = {"Content-Type",
                           "Cache-Control",
                           "Access-Control-Allow-Origin",
                           "Access-Control-Allow-Headers",
                           "Expires",
                           "Connection",
                           "Transfer-Encoding"};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ((*a.headers)[i].first, names[i]);
    EXPECT_STREQ(header(a, "Content-Type"), "application/json; charset=utf-8");
}

// The match is case-sensitive. Only "application/json", optionally followed directly by ";" and
// parameters, passes. "Application/JSON", a blank before ";", a missing type or another type each
// get 400 with an empty text/html body.
TEST_F(HttpEntryTest, ContentTypeRule) {
    struct Case {
        std::optional<std::string> ctype;
        int status;
    } cases[] = {
        {"application/json", 200},
        {"application/json; charset=utf-8", 200},
        {"application/json;charset=utf-8", 200},
        {"Application/JSON", 400},
        {"application/json ; charset=utf-8", 400},
        {std::nullopt, 400},
        {"text/plain", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ctype.value_or("(none)"));
        auto r = req("/www/korvelws/node/ping");
        r.CONTENT_TYPE = c.ctype;
        auto a = call(r);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(a.reason, "Bad Request");
            EXPECT_STREQ(header(a, "Content-Type"), "text/html; charset=utf-8");
            EXPECT_TRUE(a.body.empty());
        }
    }
}

TEST_F(HttpEntryTest, SelectorAndHostKey) {
    // The first path segment is dropped whatever its text: "/abcd" goes the same way as the given
    // "/www". The rest is split on "/". "/w", with nothing after its first segment, gives an empty
    // selector.
    EXPECT_EQ(make_selector("/www/korvelws/node/ping", "/www"), (Selector{"korvelws", "node", "ping"}));
    EXPECT_EQ(make_selector("/abcd/korvelws/node/ping", "/www"), (Selector{"korvelws", "node", "ping"}));
    EXPECT_EQ(make_selector("/www/x", "/www"), (Selector{"x"}));
    EXPECT_EQ(make_selector("/w", "/www"), Selector{});
    // 20 segments after "/www" are capped at 16 elements. The 16th keeps segments s16 through s20
    // joined with "/".
    std::string deep = "/www";
    for (int i = 1; i <= 20; ++i) deep += "/s" + std::to_string(i);
    Selector s = make_selector(deep, "/www");
    ASSERT_EQ(s.size(), 16u);
    EXPECT_EQ(s[14], "s15");
    EXPECT_EQ(s[15], "s16/s17/s18/s19/s20");

    // The scheme is https when the second value is absent or exactly "on". Any other value,
    // including "ON", gives http. An absent host gives no key at all.
    EXPECT_EQ(make_host_key("h:1", std::nullopt), "https://h:1");
    EXPECT_EQ(make_host_key("h:1", "on"), "https://h:1");
    EXPECT_EQ(make_host_key("h:1", "off"), "http://h:1");
    EXPECT_EQ(make_host_key("h:1", "ON"), "http://h:1");
    EXPECT_EQ(make_host_key(std::nullopt, "on"), std::nullopt);
}

// The registered "/korvelws/node/ping" also serves a longer selector, and the handler still sees
// the full selector including "extra". Each of the four methods is dispatched the same way, and
// the body is read exactly once.
TEST_F(HttpEntryTest, DispatchByPrefixWithLongerSelector) {
    for (const char* method : {"POST", "GET", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        auto r = req("/www/korvelws/node/ping/extra", "{\"a\": 1}");
        r.REQUEST_METHOD = method;
        r.QUERY_STRING = "q=1";
        auto a = call(r);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "echo:{\"a\": 1}");
        EXPECT_EQ(g_seen_selector, (Selector{"korvelws", "node", "ping", "extra"}));
        EXPECT_EQ(g_seen_rhost, "https://example.org:8443");
        EXPECT_EQ(g_seen_query, "q=1");
        EXPECT_EQ(body_reads, 1);
    }
    // An absent or empty Content-Length gives an empty body, read or not.
    for (std::optional<std::string> len : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto r = req("/www/korvelws/node/ping");
        r.CONTENT_LENGTH = len;
        auto a = call(r);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(g_seen_body, "");
    }
}

// An exp of 1000 is long past, so 401. An exp of 0, or no exp, means no expiry. A non-numeric exp
// is 401. Every refusal leaves the body unread.
TEST_F(HttpEntryTest, SessionRules) {
    struct Case {
        const char* name;
        json::value session;
        int status;
    } cases[] = {
        {"no session", nullptr, 401},
        {"expired", json::parse(R"({"exp": 1000, "ses": {}})"), 401},
        {"exp zero", json::parse(R"({"exp": 0, "ses": {}})"), 200},
        {"no exp", json::parse(R"({"ses": {}})"), 200},
        {"future exp", json::parse(R"({"exp": 99999999999, "ses": {}})"), 200},
        {"exp not a number", json::parse(R"({"exp": "soon", "ses": {}})"), 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("devel_session", c.session);
        auto a = call(req("/www/korvelws/node/ping", "{}"));
        EXPECT_EQ(a.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(a.reason, "Unauthorized");
            EXPECT_EQ(a.body, R"({"Exception": "InvalidAuthorization"})");
            EXPECT_STREQ(header(a, "Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(body_reads, 0);
        }
    }
    // Debug mode names the kind and carries the trace, still on one line.
    set("devel_session", nullptr);
    set("kws_debug", true);
    // With no session and debug on, the JSON body also carries a Traceback holding
    // "InvalidAuthorization: Session is none", serialized without newlines.
    auto a = call(req("/www/korvelws/node/ping"));
    auto body = json::parse(a.body).as_object();
    EXPECT_EQ(body.at("Exception"), "InvalidAuthorization");
    EXPECT_NE(std::string(body.at("Traceback").as_string()).find("InvalidAuthorization: Session is none"),
              std::string::npos);
    EXPECT_EQ(a.body.find('\n'), std::string::npos);
}

// The limit is 1024 bytes: 1025 gets 413 with the body unread, while exactly 1024 is served.
TEST_F(HttpEntryTest, SizeLimitAfterSessionAndBeforeBody) {
    auto big = req("/www/korvelws/node/ping", std::string(1025, 'x'));
    auto a = call(big);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.reason, "Payload Too Large");
    EXPECT_EQ(body_reads, 0);
    EXPECT_STREQ(header(a, "Content-Type"), "text/html; charset=utf-8");
    auto exact = req("/www/korvelws/node/ping", std::string(1024, 'x'));
    EXPECT_EQ(call(exact).status, 200);
    set("devel_session", nullptr);
    EXPECT_EQ(call(big).status, 401);  // no session: refused before the size is looked at
}

// `check_request` returns either a final `HttpAnswer` or a `PendingRequest`, and `serve_request`
// later takes the body read in between. `body_length` is the declared length, 0 when it is absent,
// and empty for chunked requests. `body_limit` stays 1024 in every case.
TEST_F(HttpEntryTest, CheckAsksForTheBodyOnlyAfterSessionAndSize) {
    struct Case {
        const char* name;
        std::optional<std::string> length;
        std::optional<std::string> transfer_encoding;
        bool session;
        int answer;  // 0: the check asks for the body
        std::optional<std::size_t> body_length;
    } cases[] = {
        {"known length", "12", std::nullopt, true, 0, 12},
        {"no length", std::nullopt, std::nullopt, true, 0, 0},
        {"chunked: length learnt by reading", std::nullopt, "chunked", true, 0, std::nullopt},
        {"over the limit", "1025", std::nullopt, true, 413, std::nullopt},
        {"no session, over the limit", "1025", std::nullopt, false, 401, std::nullopt},
        {"no session, chunked", std::nullopt, "chunked", false, 401, std::nullopt},
        {"length not a number", "12abc", std::nullopt, true, 500, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Because `set` persists, a case that drops the session restores it at the end of the loop
        // so later cases still have one.
        if (!c.session) set("devel_session", nullptr);
        auto r = req("/www/korvelws/node/ping/x");
        r.CONTENT_LENGTH = c.length;
        r.HTTP_TRANSFER_ENCODING = c.transfer_encoding;
        EntryCheck check = check_request(*server, r);
        if (c.answer) {
            ASSERT_TRUE(std::holds_alternative<HttpAnswer>(check));
            EXPECT_EQ(std::get<HttpAnswer>(check).status, c.answer);
        } else {
            ASSERT_TRUE(std::holds_alternative<PendingRequest>(check));
            const auto& p = std::get<PendingRequest>(check);
            EXPECT_EQ(p.body_length, c.body_length);
            EXPECT_EQ(p.body_limit, 1024u);
            EXPECT_EQ(p.selector, (Selector{"korvelws", "node", "ping", "x"}));
            EXPECT_EQ(p.rhost, "https://example.org:8443");
            EXPECT_EQ(serve_request(*server, r, p, "{\"b\": 2}").body, "echo:{\"b\": 2}");
        }
        if (!c.session) set("devel_session", json::parse(R"({"iss": "https://t", "exp": 0, "ses": {}})"));
    }
    // A body that outgrew the limit while it was read gets the same answer as a long one.
    auto r = req("/www/korvelws/node/ping");
    r.HTTP_TRANSFER_ENCODING = "chunked";
    auto pending = std::get<PendingRequest>(check_request(*server, r));
    auto a = body_too_large(*server, r, pending, 1025);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.reason, "Payload Too Large");
    EXPECT_STREQ(header(a, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(refusal(*server, 431).reason, "Request Header Fields Too Large");
}

// A throwing handler, an unusual status, a null body, an unparsable Content-Length, and a
// one-element selector each give 500 with the generic UnhandledException body. Stdout is captured
// because failures print there.
TEST_F(HttpEntryTest, FailuresBecome500) {
    struct Case {
        const char* path;
        std::optional<std::string> length;
    } cases[] = {
        {"/www/fail/now", "0"},  {"/www/odd/status", "0"},
        {"/www/null/body", "0"}, {"/www/korvelws/node/ping", "12abc"},
        {"/www/x", "0"},  // no second-to-last element to test
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = req(c.path);
        r.CONTENT_LENGTH = c.length;
        ::testing::internal::CaptureStdout();
        auto a = call(r);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(a.status, 500);
        EXPECT_EQ(a.reason, "Internal server error");
        EXPECT_EQ(a.body, R"({"Exception": "UnhandledException"})");
    }
    set("kws_debug", true);
    ::testing::internal::CaptureStdout();
    auto a = call(req("/www/fail/now"));
    std::string out = ::testing::internal::GetCapturedStdout();
    auto body = json::parse(a.body).as_object();
    EXPECT_EQ(body.at("Exception"), "ValueError");
    EXPECT_NE(out.find("Unexpected error"), std::string::npos);
    EXPECT_NE(out.find("ValueError: handler broke"), std::string::npos);
}

// The text body reaches the answer byte for byte, a single warning line is printed, and the
// Content-Type carries the handler's charset.
TEST_F(HttpEntryTest, TextBodiesAreConvertedWithAWarning) {
    ::testing::internal::CaptureStdout();
    auto a = call(req("/www/text/anything"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning in handle_registered_path: return text\n");
    EXPECT_EQ(a.body, "\xc3\xa8");
    EXPECT_STREQ(header(a, "Content-Type"), "text/csv; charset=latin-1");
}

TEST_F(HttpEntryTest, UnregisteredPathsAnd503AfterShutdownBegins) {
    // An unregistered path gets 404 with an empty text/html body. With debug on, the body instead
    // reports the session, path and selector as JSON.
    auto a = call(req("/www/no/such"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.reason, "Not Found");
    EXPECT_TRUE(a.body.empty());
    EXPECT_STREQ(header(a, "Content-Type"), "text/html; charset=utf-8");

    set("kws_debug", true);
    a = call(req("/www/no/such"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(
        a.body,
        R"({"Exception": "PathNotFound", "Session": {"iss": "https://t", "exp": 0, "ses": {"tenantid": "t1"}}, )"
        R"("Path": "/www/no/such", "Selector": ["no", "such"]})");

    // Swaps every registered handler for one named "do_503". Even the echo path then answers 503
    // with an empty, JSON-typed body.
    server->registered_path().replace_all_with_503();
    a = call(req("/www/korvelws/node/ping"));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.reason, "Service Unavailable");
    EXPECT_TRUE(a.body.empty());
    EXPECT_STREQ(header(a, "Content-Type"), "application/json; charset=utf-8");
    for (const auto& kv : server->registered_path().serialize()) EXPECT_EQ(kv.value(), "do_503");
}

TEST_F(HttpEntryTest, RegistryListingAndHeaderCache) {
    EXPECT_EQ(to_json(server->registered_path().serialize()),
              R"({"/korvelws/node/ping": "do_echo", "/text": "do_text", "/fail": "do_fail", )"
              R"("/odd": "do_odd_status", "/null": "do_null_body"})");
    // A repeated type and charset pair returns the very same shared list. The charset is appended
    // for text/csv, but not for image/png or application/vnd+json.
    auto png = server->header_cache().get_response_header("image/png", "utf-8");
    EXPECT_EQ((*png)[0].second, "image/png");
    EXPECT_EQ(server->header_cache().get_response_header("image/png", "utf-8"), png);  // built once
    EXPECT_EQ((*server->header_cache().get_response_header("application/vnd+json", "utf-8"))[0].second,
              "application/vnd+json");
    EXPECT_EQ((*server->header_cache().get_response_header("text/csv", "latin-1"))[0].second,
              "text/csv; charset=latin-1");
}

}  // namespace
}  // namespace korvel
