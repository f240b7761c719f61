// Malformed requests sent raw over TLS: every one gets a 4xx answer, none reaches a worker, and
// the server serves on with the descriptors it held before. Each request is a valid service call
// (with a verified bearer token) but for the one fault it names, so that whatever the server
// lets through would reach the test worker, which records every call. Descriptors that a
// traversal out of the environment folder would find are laid out beside it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "libcommon/timed_cache.hpp"
#include "reliability/reliability_server.hpp"
#include "support/jwt_signer.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;
using namespace std::string_literals;

struct RawCase {
    std::string name;
    std::string request;
    int status;
};

class MalformedRequests : public ::testing::TestWithParam<bool> {};

// The table, for a server at `port` whose folder is `dir` and whose callers present `token`.
std::vector<RawCase> malformed_requests(const std::string& dir, const std::string& token,
                                        const JwtSigner& signer) {
    const std::string echo = "/www/palvows/prod/s1/echo";
    const std::string base = "/www/palvows/prod/s1/";
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    const std::string json_type = "Content-Type: application/json\r\n";
    // A request line, the usual headers (with `auth` for the credentials) and `extra`.
    auto head = [&](const std::string& line, const std::string& extra, const std::string& auth) {
        return line + "\r\nHost: 127.0.0.1\r\n" + json_type + auth + extra + "\r\n";
    };
    auto post = [&](const std::string& target, const std::string& extra = "", const std::string& body = "{}",
                    const std::string& version = "HTTP/1.1") {
        return head("POST " + target + " " + version,
                    extra + "Content-Length: " + std::to_string(body.size()) + "\r\n", bearer) +
               body;
    };
    auto with_bearer = [&](const std::string& value) {
        return head("POST " + echo + " HTTP/1.1", "Content-Length: 2\r\n",
                    "Authorization: " + value + "\r\n") +
               "{}";
    };
    auto chunked = [&](const std::string& coding, const std::string& chunks) {
        return head("POST " + echo + " HTTP/1.1", "Transfer-Encoding: " + coding + "\r\n", bearer) + chunks;
    };
    auto without_host = [&](const std::string& host_lines) {
        return "POST " + echo + " HTTP/1.1\r\n" + host_lines + json_type + bearer +
               "Content-Length: 2\r\n\r\n{}";
    };
    auto typed = [&](const std::string& type_line) {
        return "POST " + echo + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + type_line + bearer +
               "Content-Length: 2\r\n\r\n{}";
    };
    double now = now_seconds();
    auto claims = [&](const std::string& exp, const std::string& tenant = "t1") {
        return R"({"iss": "https://tenant", "aud": "urn:palvows", "iat": )" + std::to_string(now) +
               R"(, "exp": )" + exp + R"(, "ses": {"tenantid": ")" + tenant + R"("}})";
    };
    std::string lf_only = post(echo);
    for (size_t k; (k = lf_only.find("\r\n")) != std::string::npos;) lf_only.replace(k, 2, "\n");
    std::string many_headers;
    for (int i = 0; i < 8000; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    std::string up20;
    for (int i = 0; i < 20; ++i) up20 += "../";

    return {
        // The request line.
        {"a request line of one word", "GARBAGE\r\n\r\n", 400},
        {"a method alone", "POST\r\n\r\n", 400},
        {"no protocol version", "POST " + echo + "\r\n" + json_type + "\r\n", 400},
        {"protocol HTTP/2.0 in text", post(echo, "", "{}", "HTTP/2.0"), 400},
        {"protocol in lower case", post(echo, "", "{}", "http/1.1"), 400},
        {"two blanks after the method", post(" " + echo), 400},
        {"a tab after the method", "POST\t" + post(echo).substr(5), 400},
        {"a NUL in the method", "PO\0"s + post(echo).substr(2), 400},
        {"a NUL in the target", post(echo + "\0x"s), 400},
        {"a blank inside the target", post(base + "ec ho"), 400},
        {"invalid UTF-8 in the target", post(base + "\xff\xfe\xc0\xaf"), 404},
        {"an asterisk target", post("*"), 400},
        {"an absolute-form target", post("https://127.0.0.1" + echo), 404},
        {"line ends without CR", lf_only, 400},
        // Header lines.
        {"a header line without a colon", post(echo, "No colon here\r\n"), 400},
        {"a blank before a header's colon", post(echo, "X-Test : 1\r\n"), 400},
        {"a NUL in a header value", post(echo, "X-Test: a\0b\r\n"s), 400},
        {"a control character in a header value", post(echo, "X-Test: a\x01z\r\n"), 400},
        {"invalid UTF-8 in the Host header", without_host("Host: \xff\xfe.example\r\n"), 400},
        {"two Host headers", without_host("Host: 127.0.0.1\r\nHost: other.example\r\n"), 400},
        {"a Content-Type that is not JSON", typed("Content-Type: text/plain\r\n"), 400},
        {"no Content-Type", typed(""), 400},
        {"a Content-Type of invalid UTF-8", typed("Content-Type: application/json\xff\r\n"), 400},
        // Credentials.
        {"a bearer that is not a token", with_bearer("Bearer x.y.z"), 401},
        {"a bearer of invalid UTF-8", with_bearer("Bearer \xff\xfe.\xc0\xaf.\x80"), 401},
        {"a signed bearer whose claims are invalid UTF-8",
         with_bearer("Bearer " + signer.sign_payload(claims("9999999999", "t\xff\xfe"))), 401},
        {"a signed bearer whose claims are not JSON",
         with_bearer("Bearer " + signer.sign_payload("{\"exp\": ")), 401},
        {"a signed bearer whose expiry is out of range",
         with_bearer("Bearer " + signer.sign_payload(claims("1e400"))), 401},
        {"a bearer over the size limit", with_bearer("Bearer " + std::string(5000, 'A')), 401},
        // Sizes.
        {"a header of 70 KB", post(echo, "X-Big: " + std::string(70000, 'x') + "\r\n"), 431},
        {"8000 header lines", post(echo, many_headers), 431},
        {"a target of 70 KB", post(base + std::string(70000, 'a')), 431},
        {"a Content-Length over the limit",
         head("POST " + echo + " HTTP/1.1", "Content-Length: 99999999\r\n", bearer), 413},
        // Content-Length.
        {"two different Content-Lengths", post(echo, "Content-Length: 3\r\n"), 400},
        {"a Content-Length list of two values",
         head("POST " + echo + " HTTP/1.1", "Content-Length: 2, 3\r\n", bearer) + "{}", 400},
        {"a negative Content-Length",
         head("POST " + echo + " HTTP/1.1", "Content-Length: -2\r\n", bearer) + "{}", 400},
        {"a Content-Length with a sign",
         head("POST " + echo + " HTTP/1.1", "Content-Length: +2\r\n", bearer) + "{}", 400},
        {"a Content-Length that is not a number",
         head("POST " + echo + " HTTP/1.1", "Content-Length: two\r\n", bearer) + "{}", 400},
        {"a Content-Length beyond 64 bits",
         head("POST " + echo + " HTTP/1.1", "Content-Length: 99999999999999999999999\r\n", bearer) + "{}",
         400},
        {"a Content-Length beside chunked",
         post(echo, "Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 400},
        // Chunked bodies.
        {"a chunk size that is not hexadecimal", chunked("chunked", "zz\r\n{}\r\n0\r\n\r\n"), 400},
        {"a chunk size beyond 64 bits", chunked("chunked", "FFFFFFFFFFFFFFFFFFFFFF\r\n{}\r\n0\r\n\r\n"), 400},
        {"a negative chunk size", chunked("chunked", "-2\r\n{}\r\n0\r\n\r\n"), 400},
        {"a chunk longer than its size", chunked("chunked", "2\r\n{} \r\n0\r\n\r\n"), 400},
        {"a control character in a chunk extension", chunked("chunked", "2;\x01\r\n{}\r\n0\r\n\r\n"), 400},
        {"a malformed trailer", chunked("chunked", "2\r\n{}\r\n0\r\nBad trailer\r\n\r\n"), 400},
        {"chunked applied twice", chunked("chunked, chunked", "2\r\n{}\r\n0\r\n\r\n"), 400},
        {"an unknown coding under chunked", chunked("gzip, chunked", "2\r\n{}\r\n0\r\n\r\n"), 400},
        {"a transfer coding other than chunked", chunked("identity", "{}"), 400},
        // Traversal out of the environment folder, where descriptors wait to be found.
        {"one level up", post(base + "../secret"), 404},
        {"two levels up", post(base + "../../secret"), 404},
        {"down, then further up", post(base + "a/../../secret"), 404},
        {"twenty levels up", post(base + up20 + "secret"), 404},
        {"percent-encoded dots", post(base + "%2e%2e/secret"), 404},
        {"a percent-encoded slash", post(base + "..%2fsecret"), 404},
        {"a backslash", post(base + "..\\secret"), 404},
        {"an absolute path", post(base + dir + "/abs"), 404},
        {"a percent-encoded NUL", post(echo + "%00"), 404},
    };
}

TEST_P(MalformedRequests, FourHundredsOnlyNoWorkerCallAndTheServerServesOn) {
    JwtSigner signer;
    ServerSetup setup;
    setup.pool_size = 1;
    setup.config = {{"kws_debug", GetParam()},
                    {"devel_session", nullptr},
                    {"jwt_public_key_data", signer.public_pem()},
                    {"max_http_bearer_size", 4096}};
    ReliabilityServer srv(setup);
    srv.service("echo", "echo");
    // What a traversal would reach: beside the environment folder, above it, and elsewhere.
    srv.dir.write("env/secret.json", slurp(srv.env() + "/echo.json"));
    srv.dir.write("secret.json", slurp(srv.env() + "/echo.json"));
    srv.dir.write("abs.json", slurp(srv.env() + "/echo.json"));
    std::string why;
    ASSERT_TRUE(srv.start(why)) << why;
    double now = now_seconds();
    std::string token = signer.sign(json::object{{"iss", "https://tenant"},
                                                 {"aud", "urn:palvows"},
                                                 {"iat", static_cast<std::int64_t>(now)},
                                                 {"exp", static_cast<std::int64_t>(now + 3600)},
                                                 {"ses", json::object{{"tenantid", "t1"}}}});
    auto control = [&] {
        TlsClient c(srv.port, 5);
        return c.post("/www/palvows/prod/s1/echo", "{}", {{"Authorization", "Bearer " + token}}).status;
    };
    // The request every case spoils in one way is served.
    ASSERT_EQ(control(), 200) << srv.server->output();
    ASSERT_EQ(srv.calls().size(), 1u);
    const auto starts = srv.starts();
    const int fds = open_descriptors(srv.server->pid());

    auto cases = malformed_requests(srv.dir.path(), token, signer);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t calls = srv.calls().size();
        int status = 0;
        try {
            TlsClient c(srv.port, 5);
            try {
                c.send(k.request);
            } catch (const std::exception&) {
                // The server may answer and close before it has read everything.
            }
            status = c.read_response().status;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer: " << e.what();
            continue;
        }
        EXPECT_EQ(status, k.status);
        EXPECT_GE(status, 400);
        EXPECT_LT(status, 500);
        EXPECT_EQ(srv.calls().size(), calls) << "the worker was called";
    }
    // Nothing reached a worker, no worker was restarted, the server serves on and lets go of
    // every connection it held.
    EXPECT_EQ(srv.starts(), starts);
    EXPECT_EQ(control(), 200);
    EXPECT_EQ(srv.calls().size(), 2u);
    EXPECT_TRUE(wait_until([&] { return std::abs(open_descriptors(srv.server->pid()) - fds) <= 5; }, 5))
        << open_descriptors(srv.server->pid()) << " descriptors open, " << fds << " before";
    EXPECT_EQ(srv.server->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(DebugOffAndOn, MalformedRequests, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Debug" : "Plain"; });

}  // namespace
}  // namespace korvel
