// A crash storm through the whole server: 1,000 calls from 4 clients over TLS while a pooled
// worker (each with a child of its own) is SIGKILLed every 50 calls. Every call is answered 200
// or with the worker error's 503; within 7 s the pool is full again, nothing but the workers and
// their children is left below the server, and the server holds as many descriptors as before.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>

#include "reliability/reliability_server.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kWorkerError =
    R"({"Exception": "INTERNAL_ERROR", "Message": "WORKER_ERROR", "Language": "cobol", "Program": "reply:ok"})";

// Why the pool of `server` is not full, or empty when it is: `size` live pooled workers, nothing
// else below the server but their children, no zombie, and `size` calls at once served by
// `size` different workers of these.
std::string not_full(const ReliabilityServer& srv, size_t size) {
    const pid_t server = srv.server->pid();
    auto workers = srv.workers("pooled");
    if (workers.size() != size) return std::to_string(workers.size()) + " pooled workers";
    ProcessTree tree = tree_below(server);
    if (!tree.zombies.empty()) return "zombies: " + tree.describe();
    std::set<pid_t> ours(workers.begin(), workers.end());
    for (pid_t p : tree.live) {
        auto st = read_proc_stat(p);
        if (st && !ours.contains(p) && !ours.contains(st->ppid))
            return "a stray process " + std::to_string(p) + " " + command_line(p);
    }
    std::vector<std::future<std::string>> calls;
    for (size_t i = 0; i < size; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            TlsClient c(srv.port, 5);
            return c.post(std::string(ReliabilityServer::kPath) + "who").body;
        }));
    std::set<pid_t> serving;
    for (auto& f : calls) {
        try {
            auto echo = json::parse(f.get()).as_object();
            serving.insert(static_cast<pid_t>(echo.at("pid").to_number<std::int64_t>()));
        } catch (const std::exception& e) {
            return std::string("a probe call failed: ") + e.what();
        }
    }
    for (pid_t p : serving)
        if (!ours.contains(p)) return "served by " + std::to_string(p) + ", not a current worker";
    if (serving.size() != size) return "served by " + std::to_string(serving.size()) + " workers";
    return "";
}

TEST(ServerReliability, CrashStormEveryCallAnsweredPoolFullAgainNothingLeftBehind) {
    ServerSetup setup;
    setup.pool_size = 2;
    setup.worker_environ = {{"KWS_TEST_SPAWN_CHILD", "1"}};
    ReliabilityServer srv(setup);
    srv.service("ok", "reply:ok");
    srv.service("who", "sleep:0.3;echo");
    std::string why;
    ASSERT_TRUE(srv.start(why)) << why;
    const pid_t server = srv.server->pid();
    const std::string ok = std::string(ReliabilityServer::kPath) + "ok";

    constexpr int kClients = 4, kCalls = 1000, kKillEvery = 50;
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TlsClient>(srv.port, 10));
        ASSERT_EQ(clients.back()->post(ok).status, 200);
    }
    ASSERT_TRUE(wait_until([&] { return (why = not_full(srv, 2)).empty(); }, 7)) << why;
    const int fds_before = open_descriptors(server);

    std::atomic<int> issued{0}, served{0}, worker_errors{0}, kills{0};
    std::mutex mu;
    std::vector<std::string> others;
    std::vector<std::future<void>> storm;
    for (int t = 0; t < kClients; ++t) {
        storm.push_back(std::async(std::launch::async, [&, t] {
            while (true) {
                int n = ++issued;
                if (n > kCalls) return;
                if (n % kKillEvery == 0) {
                    auto workers = srv.workers("pooled");
                    if (!workers.empty() && ::kill(workers[(n / kKillEvery) % workers.size()], SIGKILL) == 0)
                        ++kills;
                }
                std::string what;
                try {
                    auto r = clients[t]->post(ok);
                    if (r.status == 200 && r.body == "ok") {
                        ++served;
                        continue;
                    }
                    if (r.status == 503 && r.body == kWorkerError) {
                        ++worker_errors;
                        continue;
                    }
                    what = std::to_string(r.status) + " " + r.body;
                } catch (const std::exception& e) {
                    what = std::string("no answer: ") + e.what();
                }
                std::lock_guard lk(mu);
                others.push_back(what);
                if (what.starts_with("no answer")) return;  // the connection is gone
            }
        }));
    }
    for (auto& s : storm) ASSERT_EQ(s.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(served + worker_errors, kCalls)
        << others.size() << " other answers, the first: " << (others.empty() ? "" : others[0]);
    EXPECT_EQ(kills, kCalls / kKillEvery);

    auto t0 = Clock::now();
    EXPECT_TRUE(wait_until([&] { return (why = not_full(srv, 2)).empty(); }, 7)) << why;
    double left = 7 - std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_TRUE(
        wait_until([&] { return std::abs(open_descriptors(server) - fds_before) <= 5; }, std::max(left, 0.5)))
        << open_descriptors(server) << " descriptors open, " << fds_before << " before the storm";
    std::printf("crash storm: %d answered 200, %d worker errors, %d workers killed, %zu started in all\n",
                served.load(), worker_errors.load(), kills.load(), srv.starts().size());
    EXPECT_EQ(srv.server->stop(), 0);
}

}  // namespace
}  // namespace korvel
