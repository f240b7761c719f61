// The server log: its four switches and the block format, on the real log file.

#include <gtest/gtest.h>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

using korvel::testing::TempDir;

class ServerLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = dir.write("config.json", to_json(korvel::testing::minimal_config(dir.path()), 4));
        ::testing::internal::CaptureStdout();
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", path});
        ::testing::internal::GetCapturedStdout();
        std::ofstream(server->server_log().path(), std::ios::trunc);
    }
    // Runs `fn` and returns (console, log file) text it produced.
    template <class F>
    std::pair<std::string, std::string> capture(F fn) {
        std::ofstream(server->server_log().path(), std::ios::trunc);
        ::testing::internal::CaptureStdout();
        fn();
        std::string out = ::testing::internal::GetCapturedStdout();
        return {out, korvel::testing::slurp(server->server_log().path())};
    }
    TempDir dir;
    std::unique_ptr<KorvelServer> server;
};

TEST_F(ServerLogTest, Switches) {
    auto [out, file] = capture([&] { server->log({"one", "two\nsecond line"}); });
    EXPECT_EQ(out, file);
    ASSERT_EQ(file.size(), 74u) << file;
    EXPECT_EQ(file.substr(0, 24), file.substr(31, 24));  // the same time stamp on both lines
    EXPECT_EQ(file.substr(24), " - one\n" + file.substr(0, 24) + " - two\nsecond line\n");

    std::tie(out, file) = capture([&] { server->log({"quiet"}, {.doprint = false}); });
    EXPECT_EQ(out, "");
    EXPECT_NE(file.find(" - quiet\n"), std::string::npos);

    std::tie(out, file) = capture([&] { server->log({"debug only"}, {.debugonly = true}); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(file, "");
    server->config().update([](boost::json::object& o) { o["kws_debug"] = true; });
    std::tie(out, file) = capture([&] { server->log({"debug only"}, {.debugonly = true}); });
    EXPECT_NE(file.find(" - debug only\n"), std::string::npos);

    std::tie(out, file) = capture([&] {
        try {
            throw ValueError("the failure being handled");
        } catch (...) {
            server->log({"with trace"}, {.dotrace = true, .tracedata = {"extra 1\n", "extra 2\n"}});
        }
    });
    auto trace_at = file.find("ValueError: the failure being handled\n");
    ASSERT_NE(trace_at, std::string::npos) << file;
    EXPECT_TRUE(file.ends_with("ValueError: the failure being handled\nextra 1\nextra 2\n")) << file;
}

}  // namespace
}  // namespace korvel
