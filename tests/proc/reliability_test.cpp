// Faults at chosen moments against a pool of real workers, then exact invariants: every answer,
// the processes left, the descriptors held.
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <set>

#include "libcommon/child_process.hpp"
#include "libcommon/child_reaper.hpp"
#include "libcommon/process_tree.hpp"
#include "libproc0pool/pool_executor.hpp"
#include "worker_fixture.hpp"

namespace korvel {
namespace {

using testing::clk;
namespace json = boost::json;

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - 1;  // the listing's own
}

class ReliabilityTest : public testing::WorkerFixture {
  protected:
    void SetUp() override { become_child_subreaper(); }

    std::unique_ptr<PoolExecutor> make_pool(std::int64_t size) {
        return std::make_unique<PoolExecutor>(credentials, *config, "test", size, sink.logger());
    }
    static PXAny call(PoolExecutor& pool, const std::string& program, double timeout = 5) {
        return pool.submit(service(program, timeout), json::object{}, "", json::object{}).result();
    }
    static bool is_ok(const PXAny& r) {
        const auto* res = std::get_if<PXResult>(&r);
        return res && res->status == 200 && res->body == "ok";
    }
    // Every worker running, online and free.
    static bool full(const PoolExecutor& pool) {
        for (const auto& ex : pool.executors())
            if (!ex->process_running() || !ex->online() || ex->run_locked()) return false;
        return true;
    }
    // The processes below this one that are not a current worker or one of its descendants
    // (zombies included: one that nobody collects is a stray too).
    static std::vector<pid_t> strays(const PoolExecutor& pool) {
        std::set<pid_t> expected;
        for (const auto& ex : pool.executors()) {
            expected.insert(ex->childpid());
            for (pid_t p : descendant_pids(ex->childpid())) expected.insert(p);
        }
        std::vector<pid_t> out;
        for (pid_t p : descendant_pids(::getpid())) {
            auto st = read_proc_stat(p);
            if (st && (st->state == 'Z' || !expected.contains(p))) out.push_back(p);
        }
        return out;
    }
    static std::string list(const std::vector<pid_t>& pids) {
        std::string out;
        for (pid_t p : pids) out += std::to_string(p) + " ";
        return out;
    }
};

TEST_F(ReliabilityTest, CrashStormEveryCallAnsweredAndNothingLeftBehind) {
    // Each worker has a child, which has to go with it.
    configure({{"KWS_TEST_SPAWN_CHILD", "1"}});
    auto pool = make_pool(2);
    ASSERT_TRUE(eventually([&] { return full(*pool); }, 7));
    EXPECT_TRUE(is_ok(call(*pool, "reply:ok")));
    const int fds_before = open_descriptors();

    constexpr int kCalls = 1000, kThreads = 4, kKillEvery = 50;
    std::atomic<int> issued{0}, ok{0}, worker_errors{0}, kills{0};
    std::vector<std::string> others;
    std::mutex others_mu;
    std::vector<std::future<void>> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.push_back(std::async(std::launch::async, [&] {
            while (true) {
                int n = ++issued;
                if (n > kCalls) return;
                if (n % kKillEvery == 0) {
                    const auto& victim = pool->executors()[static_cast<size_t>(n / kKillEvery) % 2];
                    if (::kill(victim->childpid(), SIGKILL) == 0) ++kills;
                }
                std::string what;
                try {
                    PXAny r = call(*pool, "reply:ok");
                    if (is_ok(r)) {
                        ++ok;
                        continue;
                    }
                    // The service call answers a worker failure with 503 "WORKER_ERROR".
                    if (std::holds_alternative<PXError>(r)) {
                        ++worker_errors;
                        continue;
                    }
                    what = std::string(px_kind_name(r));
                } catch (const std::exception& e) {
                    what = std::string("exception: ") + e.what();
                }
                std::lock_guard lk(others_mu);
                others.push_back(what);
            }
        }));
    }
    for (auto& c : clients) ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(ok + worker_errors, kCalls) << "other answers: " << (others.empty() ? "" : others[0]);
    EXPECT_TRUE(others.empty());
    EXPECT_EQ(kills, kCalls / kKillEvery);
    auto t0 = clk::now();
    EXPECT_TRUE(eventually([&] { return full(*pool); }, 7)) << sink.dump();
    EXPECT_TRUE(eventually([&] { return strays(*pool).empty(); }, 7 - since(t0)))
        << "stray processes: " << list(strays(*pool));
    EXPECT_NEAR(open_descriptors(), fds_before, 5);
    std::printf("crash storm: %d answered 200, %d worker errors, %d workers killed\n", ok.load(),
                worker_errors.load(), kills.load());
    pool->shutdown();
    EXPECT_TRUE(eventually([&] { return descendant_pids(::getpid()).empty(); }, 5))
        << "left after shutdown: " << list(descendant_pids(::getpid()));
}

TEST_F(ReliabilityTest, AHungWorkerWhoseChildIgnoresTermTimesOutAndLeavesNoDescendant) {
    configure({{"KWS_TEST_SPAWN_CHILD", "1"}, {"KWS_TEST_IGNORE_TERM", "1"}});
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t worker = ex.childpid();
    auto tree = descendant_pids(worker);
    ASSERT_EQ(tree.size(), 1u);
    auto r = call(*pool, "silent", 0.3);
    EXPECT_TRUE(std::holds_alternative<PXTimedout>(r)) << px_kind_name(r);
    // Restarted before the result came back: the old tree is gone, zombies included.
    EXPECT_TRUE(gone(worker));
    EXPECT_TRUE(eventually([&] { return gone(tree[0]); }, 2));
    EXPECT_NE(ex.childpid(), worker);
    EXPECT_TRUE(strays(*pool).empty()) << list(strays(*pool));
    EXPECT_TRUE(is_ok(call(*pool, "reply:ok")));
}

TEST_F(ReliabilityTest, GracefulRestartsEverySecondUnderLoadAnswerOnly200) {
    configure();
    auto pool = make_pool(2);
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::vector<std::string> others;
    std::mutex others_mu;
    std::vector<std::future<void>> clients;
    for (int t = 0; t < 4; ++t) {
        clients.push_back(std::async(std::launch::async, [&] {
            while (!stop) {
                std::string what;
                try {
                    PXAny r = call(*pool, "reply:ok");
                    if (is_ok(r)) {
                        ++ok;
                        continue;
                    }
                    what = std::string(px_kind_name(r));
                } catch (const std::exception& e) {
                    what = std::string("exception: ") + e.what();
                }
                std::lock_guard lk(others_mu);
                others.push_back(what);
            }
        }));
    }
    std::set<pid_t> seen;
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(clk::now() + std::chrono::seconds(1));
        for (const auto& ex : pool->executors()) seen.insert(ex->childpid());
        pool->graceful();
    }
    stop = true;
    for (auto& c : clients) ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    for (const auto& ex : pool->executors()) seen.insert(ex->childpid());
    EXPECT_TRUE(others.empty()) << others.size() << " other answers, the first: " << others[0];
    EXPECT_GT(ok, 0);
    EXPECT_GE(seen.size(), 6u);  // the first two and two more per restart, at least
    EXPECT_TRUE(eventually([&] { return full(*pool) && strays(*pool).empty(); }, 7)) << list(strays(*pool));
}

}  // namespace
}  // namespace korvel
