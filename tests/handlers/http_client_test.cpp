// The outgoing client's bound on the answer body, against the real HTTPS stub.

#include "libcommon/http_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "libcommon/errors.hpp"
#include "support/https_stub.hpp"

namespace korvel {
namespace {

namespace json = boost::json;

// SSL_CERT_FILE points at the stub's CA file so that the client accepts the stub's certificate; it
// is unset at the end.
TEST(HttpClient, TheAnswerBodyIsBoundedWithOrWithoutALength) {
    korvel::testing::TempDir dir(true);
    korvel::testing::HttpsStub stub(dir);
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    // With a 3000-byte body, a limit equal to the size passes and a limit one byte lower fails.
    // Each limit is tried against a Content-Length answer and a chunked one.
    std::string body(3000, 'y');
    stub.set_routes(json::object{
        {"/length", {{"default", {{"status", 200}, {"body", body}}}}},
        {"/chunked", {{"chunked", true}, {"default", {{"status", 200}, {"body", body}}}}},
    });
    struct Case {
        const char* path;
        std::optional<std::size_t> max_body;
        bool ok;
    };
    const Case cases[] = {
        {"/length", std::nullopt, true},  {"/length", 3000, true},  {"/length", 2999, false},
        {"/chunked", std::nullopt, true}, {"/chunked", 3000, true}, {"/chunked", 2999, false},
    };
    for (const auto& c : cases) {
        // A missing limit shows as 0 in the trace label, so "/length 0" means no limit.
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max_body.value_or(0)));
        HttpClientRequest req;
        req.url = stub.url(c.path);
        req.max_body = c.max_body;
        if (c.ok) {
            HttpClientResponse r = http_request(req);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, body);
        } else {
            // When the body exceeds the limit, the client throws OSError instead of returning a
            // truncated body.
            EXPECT_THROW(http_request(req), OSError);
        }
    }
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace korvel
