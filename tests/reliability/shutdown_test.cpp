// SIGTERM while the server is busy: pooled workers serving calls, one of them held in a long call,
// a long batch running on a worker of its own, short batches queued one after the other (so that
// batch workers are starting and ending all the time), every worker with a child of its own,
// callers going on. The server exits 0 within 5 s, nothing of its process tree outlives it, its
// status file is gone.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "reliability/reliability_server.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;
using Clock = std::chrono::steady_clock;

// The fetcher starts soon after the server instead of after 5 s.
const bool kShortStart = [] { return ::setenv("KWS_TEST_POST_INIT_DELAY", "0.2", 1) == 0; }();

TEST(ServerReliability, SigtermUnderLoadExitsZeroWithinFiveSecondsAndLeavesNothing) {
    adopt_orphans();
    ServerSetup setup;
    setup.pool_size = 3;
    setup.worker_environ = {{"KWS_TEST_SPAWN_CHILD", "1"}};
    setup.config = {{"config_autoreload", 1}, {"cache_cleanup_interval", 1}, {"batch_latency", 0}};
    ReliabilityServer srv(setup);
    srv.service("echo", "echo");
    srv.service("hold", "sleep:60", {{"worker-timeout", 120}});
    srv.service("batch", "progress:1;sleep:60", {{"wait", false}, {"worker-timeout", 120}});
    srv.service("quick", "reply:done", {{"wait", false}});
    std::string why;
    ASSERT_TRUE(srv.start(why)) << why;
    const pid_t server = srv.server->pid();
    const std::string base = ReliabilityServer::kPath;

    TlsClient c(srv.port);
    auto r = c.post(base + "batch");
    ASSERT_EQ(r.status, 200) << r.body;

    std::atomic<bool> term_sent{false};
    std::mutex mu;
    std::map<int, int> answers, batch_answers;  // status -> count, before and after SIGTERM alike
    std::vector<std::string> faults;
    auto fault = [&](const std::string& what) {
        std::lock_guard lk(mu);
        faults.push_back(what);
    };
    // The held call: its worker is in the middle of a call when the signal comes.
    std::thread holder([&] {
        try {
            TlsClient h(srv.port, 10);
            auto a = h.post(base + "hold");
            std::lock_guard lk(mu);
            ++answers[a.status];
        } catch (const std::exception& e) {
            if (!term_sent) fault(std::string("held call: ") + e.what());
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> served{0}, queued{0};
    callers.emplace_back([&] {
        try {
            TlsClient k(srv.port, 10);
            while (true) {
                auto a = k.post(base + "quick");
                if (a.status == 200) ++queued;
                std::lock_guard lk(mu);
                ++batch_answers[a.status];
            }
        } catch (const std::exception& e) {
            if (!term_sent) fault(std::string("batch client: ") + e.what());
        }
    });
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            try {
                TlsClient k(srv.port, 10);
                while (true) {
                    auto a = k.post(base + "echo");
                    if (a.status == 200) ++served;
                    std::lock_guard lk(mu);
                    ++answers[a.status];
                }
            } catch (const std::exception& e) {
                // The server closes the connections as it ends; before that, a drop is a fault.
                if (!term_sent) fault(std::string("caller: ") + e.what());
            }
        });
    }
    auto joiner = [&] {
        holder.join();
        for (auto& t : callers) t.join();
    };

    auto called = [&](const std::vector<std::string>& calls, const std::string& program) {
        return std::count(calls.begin(), calls.end(), program);
    };
    bool busy = wait_until(
        [&] {
            auto calls = srv.calls();
            return served >= 200 && called(calls, "sleep:60") == 1 &&
                   called(calls, "progress:1;sleep:60") == 1 && called(calls, "reply:done") >= 5;
        },
        20);
    ProcessTree before = tree_below(server);
    // Three pooled workers, the long batch's worker, and a child of each; short batches' workers
    // come and go.
    EXPECT_EQ(srv.workers("pooled").size(), 3u) << before.describe();
    EXPECT_GE(srv.workers("batch").size(), 1u) << before.describe();
    EXPECT_GE(before.live.size(), 8u) << before.describe();
    ASSERT_TRUE(std::filesystem::exists(srv.status_file()));
    if (!busy) {
        srv.server->stop(SIGKILL, 5);
        joiner();
        FAIL() << "the load did not build up: " << served << " calls served\n" << srv.server->output();
    }

    auto sent = Clock::now();
    term_sent = true;
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    EXPECT_EQ(srv.server->wait_exit(5), 0) << srv.server->output();
    const double exit_seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    srv.server->stop(SIGKILL, 5);  // nothing when it has ended; the callers' connections end with it
    // Whatever the tree left is re-parented to this process: nothing is there but the ended
    // processes that this process has yet to collect.
    double left = 5 - exit_seconds;
    EXPECT_TRUE(wait_until([&] { return tree_below(::getpid()).live.empty(); }, std::max(left, 0.0)))
        << tree_below(::getpid()).describe();
    for (pid_t p : before.live) EXPECT_FALSE(is_alive(p)) << p << " " << command_line(p);
    reap_exited_children();
    EXPECT_TRUE(tree_below(::getpid()).empty()) << tree_below(::getpid()).describe();
    EXPECT_FALSE(std::filesystem::exists(srv.status_file()));

    joiner();
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults[0];
    // Every answer is a call served or the 503 of a server that is shutting down.
    for (const auto& [status, n] : answers)
        EXPECT_TRUE(status == 200 || status == 503) << n << " x " << status;
    // Batches are queued, refused by the schedule limits, or refused by the ending server.
    for (const auto& [status, n] : batch_answers)
        EXPECT_TRUE(status == 200 || status == 429 || status == 503) << n << " x " << status;
    // An ending server answers each keep-alive connection once more at most, then closes it:
    // callers that went on sending would hold the processors while the workers end.
    auto refused = [](const std::map<int, int>& by_status) {
        auto it = by_status.find(503);
        return it == by_status.end() ? 0 : it->second;
    };
    EXPECT_LE(refused(answers), 5) << "four callers and the held call";
    EXPECT_LE(refused(batch_answers), 1);
    std::string log = srv.server->output();
    EXPECT_NE(log.find("Received SIGTERM, shutting down now!"), std::string::npos) << log;
    int killed_last = 0;
    for (size_t k = 0; (k = log.find("Shutdown: Killing subprocess", k)) != std::string::npos; ++k)
        ++killed_last;
    std::printf(
        "SIGTERM: exit after %.2f s, %d processes before, %d left to the final kill, %d batches "
        "queued; answers:",
        exit_seconds, static_cast<int>(before.live.size()), killed_last, queued.load());
    for (const auto& [status, n] : answers) std::printf(" %d x %d", n, status);
    std::printf("; batch answers:");
    for (const auto& [status, n] : batch_answers) std::printf(" %d x %d", n, status);
    std::printf("\n");
}

}  // namespace
}  // namespace korvel
