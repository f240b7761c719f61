#include "libproc0pool/pool_executor.hpp"

#include <signal.h>

#include <future>
#include <set>

#include "libcommon/child_process.hpp"
#include "libcommon/child_reaper.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/sysinfo.hpp"
#include "worker_fixture.hpp"

namespace korvel {
namespace {

using testing::clk;
namespace json = boost::json;

class PoolTest : public testing::WorkerFixture {
  protected:
    std::unique_ptr<PoolExecutor> make_pool(std::optional<std::int64_t> size) {
        return std::make_unique<PoolExecutor>(credentials, *config, "test", size, sink.logger());
    }
    static PXAny call(PoolExecutor& pool, const std::string& program, double timeout = 5) {
        return pool.submit(service(program, timeout), json::object{}, "", json::object{}).result();
    }
};

TEST_F(PoolTest, TwoCallsOnAPoolOfOneSerialise) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    for (std::string first : {"sleep:0.3;echo", "sleep:0.3;status:500;echo"}) {
        SCOPED_TRACE(first);
        pid_t pid = ex.childpid();
        auto a = std::async(std::launch::async, [&] { return call(*pool, first); });
        ASSERT_TRUE(eventually([&] { return ex.run_locked(); }));
        auto b = std::async(std::launch::async, [&] { return call(*pool, "echo"); });
        auto ea = echo_of(a.get());
        auto eb = echo_of(b.get());
        // The second began only after the first had ended, on the same executor; after a status
        // other than 200, in the restarted process.
        EXPECT_GE(eb.at("begin").as_double(), ea.at("end").as_double());
        EXPECT_EQ(ea.at("pid").as_int64(), pid);
        if (first.find("500") == std::string::npos) {
            EXPECT_EQ(eb.at("pid").as_int64(), pid);
        } else {
            EXPECT_NE(eb.at("pid").as_int64(), pid);
        }
    }
}

TEST_F(PoolTest, GracefulWhileACallRunsRestartsBeforeTheCallerGetsItsResult) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t pid = ex.childpid();
    auto a = std::async(std::launch::async, [&] {
        auto r = call(*pool, "sleep:0.4;echo");
        return std::make_pair(r, ex.childpid());  // the executor's process as the result arrives
    });
    ASSERT_TRUE(eventually([&] { return ex.run_locked(); }));
    auto t0 = clk::now();
    pool->graceful();  // busy: only marked
    EXPECT_LT(since(t0), 0.3);
    auto [r, pid_at_result] = a.get();
    EXPECT_EQ(pid_of(r), pid);
    EXPECT_NE(pid_at_result, pid);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_GE(sink.find("Worker process " + std::to_string(pid_at_result) + " successfully initialized"), 0);
    EXPECT_FALSE(ex.graceful());
}

TEST_F(PoolTest, GracefulRestartsIdleWorkersInListOrder) {
    configure();
    auto pool = make_pool(2);
    pid_t p0 = pool->executors()[0]->childpid();
    pid_t p1 = pool->executors()[1]->childpid();
    int from = static_cast<int>(sink.lines().size());
    pool->graceful();
    pid_t n0 = pool->executors()[0]->childpid();
    pid_t n1 = pool->executors()[1]->childpid();
    EXPECT_NE(n0, p0);
    EXPECT_NE(n1, p1);
    int a = sink.find("Sending SHUTDOWN to the worker process " + std::to_string(p0), from);
    int b = sink.find("Worker process " + std::to_string(n0) + " successfully initialized", from);
    int c = sink.find("Sending SHUTDOWN to the worker process " + std::to_string(p1), from);
    int d = sink.find("Worker process " + std::to_string(n1) + " successfully initialized", from);
    EXPECT_TRUE(a >= 0 && a < b && b < c && c < d) << sink.dump();
    EXPECT_FALSE(pool->executors()[0]->run_locked());
    EXPECT_FALSE(pool->executors()[1]->run_locked());
}

TEST_F(PoolTest, ACallDuringAGracefulRestartIsServedWhenTheRestartEnds) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t pid = ex.childpid();
    auto g = std::async(std::launch::async, [&] { pool->graceful(); });
    ASSERT_TRUE(eventually([&] { return ex.run_locked(); }));
    auto served = call(*pool, "echo");
    g.get();
    EXPECT_NE(pid_of(served), pid);
    EXPECT_EQ(pid_of(served), ex.childpid());
}

TEST_F(PoolTest, RestartEndsARunningCallWithAnError) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t pid = ex.childpid();
    auto a = std::async(std::launch::async, [&] { return call(*pool, "silent", 30); });
    ASSERT_TRUE(eventually([&] { return ex.run_locked(); }));
    pool->restart();
    EXPECT_NE(ex.childpid(), pid);
    auto r = a.get();
    EXPECT_TRUE(std::holds_alternative<PXError>(r)) << px_kind_name(r);
    EXPECT_TRUE(ex.process_running());
    EXPECT_EQ(std::get<PXResult>(call(*pool, "reply:after")).body, "after");
}

TEST_F(PoolTest, ShutdownAnswers503AndLeavesNoWorker) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t pid = ex.childpid();
    auto busy = std::async(std::launch::async, [&] { return call(*pool, "silent", 30); });
    ASSERT_TRUE(eventually([&] { return ex.run_locked(); }));
    auto waiting = std::async(std::launch::async, [&] { return call(*pool, "echo"); });
    pool->shutdown();
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(ex.process_running());
    EXPECT_EQ(std::get<PXResult>(waiting.get()), (PXResult{503, ""}));
    auto r = busy.get();
    EXPECT_TRUE(std::holds_alternative<PXError>(r)) << px_kind_name(r);
    EXPECT_FALSE(ex.process_running());  // its closing restart started nothing

    auto t0 = clk::now();
    auto late = pool->submit(service("echo"), {}, "", {});
    EXPECT_TRUE(late.is_shutdown());
    std::vector<PXAny> got;
    late.progressive([&](const PXAny& x) { got.push_back(x); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<PXResult>(got[0]), (PXResult{503, ""}));
    EXPECT_EQ(std::get<PXResult>(call(*pool, "echo")), (PXResult{503, ""}));
    EXPECT_LT(since(t0), 0.5);
}

TEST_F(PoolTest, ManyCallersOnTwoWorkersLoseNoWakeUp) {
    configure();
    auto pool = make_pool(2);
    constexpr int kThreads = 8, kCalls = 40;
    std::atomic<int> answered{0};
    std::vector<std::future<void>> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kCalls; ++i) {
                auto r = call(*pool, (i + t) % 5 == 0 ? "sleep:0.005;reply:ok" : "reply:ok");
                if (std::get_if<PXResult>(&r) && std::get<PXResult>(r) == PXResult{200, "ok"}) ++answered;
            }
        }));
    }
    auto deadline = clk::now() + std::chrono::seconds(60);
    bool all_done = true;
    for (auto& c : callers) all_done = all_done && c.wait_until(deadline) == std::future_status::ready;
    if (!all_done) {
        ADD_FAILURE() << "callers still waiting after 60 s with " << answered << " calls answered";
        pool->shutdown();  // releases any waiter so that the test can end
    }
    EXPECT_EQ(answered.load(), kThreads * kCalls);
    for (const auto& ex : pool->executors()) EXPECT_FALSE(ex->run_locked());
}

TEST_F(PoolTest, DroppingAnUnreadCallReturnsTheWorkerToThePool) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t pid = ex.childpid();
    { auto dropped = pool->submit(service("sleep:0.2;reply:late"), {}, "", {}); }
    EXPECT_FALSE(ex.run_locked());
    // The late answer of the dropped call must not be taken for the next call's.
    EXPECT_NE(ex.childpid(), pid);
    EXPECT_EQ(std::get<PXResult>(call(*pool, "reply:next")).body, "next");
}

TEST_F(PoolTest, SizeDefaultsToTheProcessorCountAndZeroAnswersAtOnce) {
    configure();
    auto by_cpu = make_pool(std::nullopt);
    EXPECT_EQ(by_cpu->max_workers(), processor_count());
    auto empty = make_pool(0);
    EXPECT_EQ(empty->max_workers(), 0u);
    EXPECT_EQ(std::get<PXResult>(call(*empty, "echo")), (PXResult{503, ""}));
}

TEST_F(PoolTest, ARestartThatFailsAfterACallStillReturnsTheWorkerToThePool) {
    configure();
    auto pool = make_pool(1);
    ProcessExecutor& ex = *pool->executors()[0];
    pid_t pid = ex.childpid();
    configure({}, false, std::vector<std::string>{"/nonexistent/kws-worker"});
    // The call's status asks for a restart, which cannot start the new command.
    auto failing = pool->submit(service("status:500;reply:x"), {}, "", {});
    EXPECT_THROW(failing.result(), OSError);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(ex.run_locked());
    // The next caller gets the executor, which tries to start again, and sees that failure.
    EXPECT_THROW(pool->submit(service("echo"), {}, "", {}), OSError);
    EXPECT_FALSE(ex.run_locked());
    configure();
    EXPECT_EQ(std::get<PXResult>(call(*pool, "reply:back")).body, "back");
    EXPECT_TRUE(ex.online());
}

TEST_F(PoolTest, AWorkerKilledWhileIdleIsReplacedBeforeTheNextCall) {
    // Its child shows that its whole tree goes, although the worker itself is gone at once.
    become_child_subreaper();
    configure({{"KWS_TEST_SPAWN_CHILD", "1"}});
    auto pool = make_pool(2);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ProcessExecutor& ex = *pool->executors()[1];
        pid_t old = ex.childpid();
        auto tree = descendant_pids(old);
        ASSERT_EQ(tree.size(), 1u);
        ASSERT_EQ(::kill(old, SIGKILL), 0);
        // Noticed when it happens, not when a caller picks the worker: no call is made meanwhile.
        ASSERT_TRUE(eventually([&] { return ex.childpid() != old && ex.online() && !ex.run_locked(); }, 5))
            << sink.dump();
        EXPECT_TRUE(eventually([&] { return gone(old) && gone(tree[0]); }, 5))
            << "a zombie or a stray is left";
        EXPECT_GE(sink.find("Worker process " + std::to_string(old) + " died unexpectedly"), 0);
        // Both workers busy at once: the replacement serves too, none answers 503.
        auto a = std::async(std::launch::async, [&] { return call(*pool, "sleep:0.1;echo"); });
        auto b = std::async(std::launch::async, [&] { return call(*pool, "sleep:0.1;echo"); });
        std::set<std::int64_t> served{pid_of(a.get()), pid_of(b.get())};
        EXPECT_EQ(served, (std::set<std::int64_t>{pool->executors()[0]->childpid(), ex.childpid()}));
    }
}

TEST_F(PoolTest, AWorkerCommandThatCannotStartFailsTheConstruction) {
    configure({}, false, std::vector<std::string>{"/nonexistent/kws-worker"});
    EXPECT_THROW(make_pool(2), OSError);
}

}  // namespace
}  // namespace korvel
