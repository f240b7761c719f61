// The server log: its four switches, the block format, the folding of repeats and the reopening,
// on the real log file.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/korvel_process.hpp"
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
        // One server at a time: each holds its node's identity.
        server.reset();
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

// Each "(repeated N times)" line of `text` as (the message before it, N).
std::vector<std::pair<std::string, int>> repeat_lines(const std::string& text) {
    std::vector<std::pair<std::string, int>> out;
    std::regex re(R"(\d{4} - (.*) \(repeated (\d+) times\)\n)");
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.emplace_back((*it)[1].str(), std::stoi((*it)[2].str()));
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(ServerLogTest, RepeatsWithinASecondAreFoldedIntoACount) {
    auto [out, file] = capture([&] {
        for (int i = 0; i < 100; ++i)
            server->log({"Authentication failed", "Missing kws_auth_glsid for 'x'"});
        server->log({"something else"});
    });
    EXPECT_EQ(out, file);
    // Every call is accounted for: written whole, or counted in a repeat line.
    size_t written = count_of(file, " - Authentication failed\n");
    int counted = 0;
    for (const auto& [message, n] : repeat_lines(file)) {
        EXPECT_EQ(message, "Authentication failed / Missing kws_auth_glsid for 'x'");
        counted += n;
    }
    EXPECT_EQ(written + static_cast<size_t>(counted), 100u) << file;
    EXPECT_LT(written, 100u) << "no repeat was folded";
    // The count comes before the next different block, which is never held back.
    EXPECT_TRUE(file.ends_with(" - something else\n")) << file;
    EXPECT_LT(file.rfind("times)\n"), file.rfind("something else"));

    // Different blocks alternating are all written.
    std::tie(out, file) = capture([&] {
        for (int i = 0; i < 10; ++i) server->log({i % 2 ? "a" : "b"});
    });
    EXPECT_EQ(count_of(file, " - a\n") + count_of(file, " - b\n"), 10u);
    EXPECT_TRUE(repeat_lines(file).empty());
}

TEST_F(ServerLogTest, TheSameBlockIsWrittenAgainOnceItsSecondIsOver) {
    std::ofstream(server->server_log().path(), std::ios::trunc);
    ::testing::internal::CaptureStdout();
    // Log the same block until it is written a second time (a new window), within a deadline.
    bool again = korvel::testing::wait_until(
        [&] {
            server->log({"same"});
            return count_of(korvel::testing::slurp(server->server_log().path()), " - same\n") == 2;
        },
        5);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    std::string file = korvel::testing::slurp(server->server_log().path());
    auto repeats = repeat_lines(file);
    ASSERT_EQ(repeats.size(), 1u) << file;
    EXPECT_EQ(repeats[0].first, "same");
    // The count sits between the two written blocks.
    auto first = file.find(" - same\n"), count = file.find("(repeated"), second = file.rfind(" - same\n");
    EXPECT_LT(first, count);
    EXPECT_LT(count, second);
}

TEST_F(ServerLogTest, ReopenWritesThePendingCountAndStartsTheNewFile) {
    std::string path = server->server_log().path();
    auto [out, file] = capture([&] {
        for (int i = 0; i < 20; ++i) server->log({"flood"}, {.doprint = false});
        std::filesystem::rename(path, path + ".1");
        server->server_log().reopen();
        server->log({"after rotation"}, {.doprint = false});
    });
    std::string old = korvel::testing::slurp(path + ".1");
    int counted = 0;
    for (const auto& r : repeat_lines(old)) counted += r.second;
    EXPECT_EQ(count_of(old, " - flood\n") + static_cast<size_t>(counted), 20u) << old;
    EXPECT_EQ(old.find("after rotation"), std::string::npos);
    EXPECT_NE(file.find(" - after rotation\n"), std::string::npos);
    EXPECT_EQ(file.find("flood"), std::string::npos);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace korvel
