// Sessions end to end: whoami over TLS for each source, and the 401 answers of token errors.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>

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

}  // namespace
}  // namespace korvel
