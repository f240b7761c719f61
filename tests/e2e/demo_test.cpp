// The demo installation of scripts/demo serves its COBOL and shell services with the shipped
// workers.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>

#include "support/korvel_process.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// Runs scripts/demo with --layout-only into a temporary folder, steered by DEMO_DIR, KWS_DEMO_PORT
// and KWS_BIN_DIR. It checks the URLs the script prints, then starts the server from the demo's
// own configuration and calls a shell and a COBOL service of each kind.
TEST(Demo, LayoutServesTheCobolAndTheShellServices) {
    TempDir dir(true);
    int port = free_port();
    std::string demo = dir.file("demo");
    ::setenv("DEMO_DIR", demo.c_str(), 1);
    ::setenv("KWS_DEMO_PORT", std::to_string(port).c_str(), 1);
    // The workers of this build, whichever build folder that is (the sanitized one, say).
    ::setenv("KWS_BIN_DIR", (std::string(KWS_BINARY_DIR) + "/bin").c_str(), 1);
    ASSERT_EQ(
        run_command({std::string(KWS_SOURCE_DIR) + "/scripts/demo", "--layout-only"}, dir.file("demo.out")),
        0)
        << slurp(dir.file("demo.out"));
    std::string printed = slurp(dir.file("demo.out"));
    // Each service URL must be printed with the chosen port.
    for (const char* service : {"hello", "cobol/hello", "cobol/report"})
        EXPECT_NE(
            printed.find("https://127.0.0.1:" + std::to_string(port) + "/www/palvows/demo/main/" + service),
            std::string::npos)
            << service;
    if (::getuid() != 0) {
        // Without root the demo keeps the caller's ownership; let the server's user in.
        run_command({"chmod", "-R", "a+rwX", demo});
    }
    // The server reads the configuration the script wrote, not one built by minimal_config.
    KorvelProcess server(dir, demo + "/etc/config.json", port);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);
    auto r = c.post("/www/palvows/demo/main/hello", R"({"name": "demo"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The shell service's answer ends in a newline, unlike the COBOL one at 277. In both answers,
    // received_bytes is 16, the length of {"name": "demo"}.
    EXPECT_EQ(
        r.body,
        "{\"greeting\": \"Hello from the demo tenant\", \"environment\": \"demo\", \"start\": \"main\", "
        "\"received_bytes\": 16}\n");
    r = c.post("/www/palvows/demo/main/report", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = json::parse(r.body).as_object();
    // The report services answer at once with STARTED and the name of the program that was
    // started: report.sh for shell and DEMOREPORT for COBOL.
    EXPECT_EQ(a.at("Message"), "STARTED");
    EXPECT_EQ(a.at("Service"), "report.sh");

    r = c.post("/www/palvows/demo/main/cobol/hello", R"({"name": "demo"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"greeting": "Hello from COBOL", "environment": "demo", "start": "main", )"
                      R"("received_bytes": 16})");
    r = c.post("/www/palvows/demo/main/cobol/report", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    a = json::parse(r.body).as_object();
    EXPECT_EQ(a.at("Message"), "STARTED");
    EXPECT_EQ(a.at("Service"), "DEMOREPORT");
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace korvel
