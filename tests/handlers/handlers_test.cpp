// Handlers called directly on a server object, without the process or a socket.

#include "korvelWS/handlers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libcommon/json_text.hpp"
#include "libkorvel/change_watcher.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::TempDir;

// Fixture for direct handler calls: it builds a server from the minimal test configuration plus a
// development session. It does not register routes, so each handler is called as a plain function.
class HandlersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto cfg = korvel::testing::minimal_config(dir.path());
        cfg["devel_session"] = json::parse(R"({"iss": "https://t", "ses": {"tenantid": "t1"}})");
        // The configuration is written to a file in the temporary folder, and the server reads it
        // through its "-c" argument like a command line.
        std::string path = dir.write("config.json", to_json(cfg, 4));
        ::testing::internal::CaptureStdout();
        // One server at a time: each holds its node's identity.
        server.reset();
        // Stdout is captured around construction so the server's startup output stays out of the
        // test log; GetCapturedStdout below ends the capture.
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", path});
        ::testing::internal::GetCapturedStdout();
        // The session used by `call` is the development session as the loaded configuration parsed
        // it, so whoami is expected to echo exactly this object.
        session = server->config().get()->devel_session;
    }
    // The request has the fixed path "/www/x" and the fixture's current session, rhost and query,
    // so tests change those fields before calling.
    HandlerResult call(Handler h, const Selector& selector, const std::string& body = "{}") {
        return h(*server, HandlerRequest{session, rhost, "/www/x", query, selector, body});
    }
    // std::get throws std::bad_variant_access if the body is not Bytes, which fails the test.
    static std::string text(const HandlerResult& r) { return std::string(std::get<Bytes>(r.body).data); }

    TempDir dir;
    std::unique_ptr<KorvelServer> server;
    Session session;
    std::optional<std::string> rhost = "https://t";
    std::optional<std::string> query;
};

TEST_F(HandlersTest, IdentityAndPingAnswerFromTheServerObject) {
    HandlerResult who = call(&do_whoami, {"korvelws", "whoami"});
    EXPECT_EQ(who.status, 200);
    EXPECT_EQ(text(who), to_json(*session));

    HandlerResult ping = call(&do_node_ping, {"korvelws", "node", "ping"});
    EXPECT_EQ(ping.status, 200);
    // The expected text follows to_json's form, with a space after the colon.
    EXPECT_EQ(text(ping), R"({"uuid": ")" + server->config().get()->node_uuid + R"("})");
}

TEST_F(HandlersTest, AServiceCallWithoutAServicePathIsRefused) {
    // A selector of three segments is answered with 400 and an empty body, not with an exception.
    HandlerResult r = call(&do_palvows, {"palvows", "env", "start"});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(text(r), "");
}

// The test configuration turns the watcher off; null asks for the table's default (5 s), which
// turns it on.
TEST(ServerDefaults, ANullAutoreloadTakesTheTableDefault) {
    TempDir dir;
    auto cfg = korvel::testing::minimal_config(dir.path());
    cfg["config_autoreload"] = nullptr;
    std::string path = dir.write("config.json", to_json(cfg, 4));
    ::testing::internal::CaptureStdout();
    // The server is built on the stack here, without the fixture, because this test needs a
    // configuration different from the fixture's.
    KorvelServer server({"-c", path});
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(server.change_watcher(), nullptr);
    EXPECT_EQ(server.config().get()->config_autoreload, 5);
}

}  // namespace
}  // namespace korvel
