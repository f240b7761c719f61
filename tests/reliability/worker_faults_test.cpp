// Worker faults through the whole server, over TLS: a worker that hangs with a child that ignores
// SIGTERM is answered 408 and leaves nothing behind; graceful restarts every second, driven by the
// change watcher, never cost a caller anything but a 200.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "reliability/reliability_server.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

constexpr const char* kWorkerTimeout =
    R"({"Exception": "INTERNAL_ERROR", "Message": "WORKER_TIMEOUT", "Language": "cobol", "Program": "silent"})";

TEST(ServerReliability, AHungWorkerWhoseChildIgnoresTermIsAnswered408AndLeavesNoDescendant) {
    adopt_orphans();
    ServerSetup setup;
    setup.pool_size = 1;
    setup.worker_environ = {{"KWS_TEST_SPAWN_CHILD", "1"}, {"KWS_TEST_IGNORE_TERM", "1"}};
    ReliabilityServer srv(setup);
    srv.service("hang", "silent", {{"worker-timeout", 1}});
    srv.service("ok", "reply:ok");
    std::string why;
    ASSERT_TRUE(srv.start(why)) << why;
    const pid_t server = srv.server->pid();

    auto workers = srv.workers("pooled");
    ASSERT_EQ(workers.size(), 1u);
    // The worker and the child it started, both deaf to SIGTERM.
    std::vector<pid_t> old_tree = {workers[0]};
    ASSERT_TRUE(wait_until([&] { return descendant_pids(workers[0]).size() == 1; }, 5));
    old_tree.push_back(descendant_pids(workers[0])[0]);

    TlsClient c(srv.port, 30);
    auto r = c.post(std::string(ReliabilityServer::kPath) + "hang");
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, kWorkerTimeout);

    // Killed, reaped by the server (no zombie), and not re-parented to this test either.
    auto gone = [&] {
        for (pid_t p : old_tree)
            if (read_proc_stat(p)) return false;
        return true;
    };
    EXPECT_TRUE(wait_until(gone, 5)) << tree_below(server).describe();
    auto fresh = srv.workers("pooled");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], workers[0]);
    auto next = c.post(std::string(ReliabilityServer::kPath) + "ok");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(srv.server->stop(), 0);
}

TEST(ServerReliability, GracefulRestartsEverySecondUnderLoadAnswerOnly200) {
    ServerSetup setup;
    setup.pool_size = 2;
    setup.config = {{"config_autoreload", 1}};
    ReliabilityServer srv(setup);
    srv.service("ok", "reply:ok");
    std::string why;
    ASSERT_TRUE(srv.start(why)) << why;
    const std::string ok = std::string(ReliabilityServer::kPath) + "ok";
    const size_t starts_before = srv.starts().size();

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::mutex mu;
    std::vector<std::string> others;
    std::vector<std::future<void>> callers;
    for (int t = 0; t < 4; ++t) {
        callers.push_back(std::async(std::launch::async, [&] {
            TlsClient k(srv.port, 30);
            while (!stop) {
                std::string what;
                try {
                    auto a = k.post(ok);
                    if (a.status == 200 && a.body == "ok") {
                        ++served;
                        continue;
                    }
                    what = std::to_string(a.status) + " " + a.body;
                } catch (const std::exception& e) {
                    what = std::string("no answer: ") + e.what();
                }
                std::lock_guard lk(mu);
                others.push_back(what);
                if (what.starts_with("no answer")) return;
            }
        }));
    }

    // Each touch of the resource file is a change the watcher takes in at its next pass, then
    // restarts both workers gracefully; the next touch follows a second after that restart. The
    // file's time moves a second on each time, whatever the clock does.
    const std::string resources = srv.dir.file("resources.json");
    struct stat st {};
    ASSERT_EQ(::stat(resources.c_str(), &st), 0);
    constexpr int kRestarts = 4;
    bool restarted = true;
    for (int i = 1; i <= kRestarts && restarted; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        timespec times[2] = {{st.st_atime + i, 0}, {st.st_mtime + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, resources.c_str(), times, 0), 0);
        restarted = wait_until([&] { return srv.starts().size() >= starts_before + 2 * i; }, 10);
    }
    stop = true;
    for (auto& c : callers) ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(restarted) << srv.starts().size() - starts_before << " workers started during the run";
    EXPECT_TRUE(others.empty()) << others.size() << " other answers, the first: " << others[0];
    EXPECT_GT(served, 0);
    std::printf("graceful restarts under load: %d calls answered 200, %zu workers started\n", served.load(),
                srv.starts().size() - starts_before);
    EXPECT_EQ(srv.server->stop(), 0);
}

}  // namespace
}  // namespace korvel
