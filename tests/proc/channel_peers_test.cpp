// Pools whose workers are libzmq peers behaving as users' workers do: one on another binding
// (Debian's python3-zmq, hence /usr/bin/python3) with heartbeats, multi-frame bodies and an oversized frame;
// the test worker re-creating its socket after each answer, and carrying a large body.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "libproc0pool/pool_executor.hpp"
#include "worker_fixture.hpp"

namespace korvel {
namespace {

using testing::clk;
namespace json = boost::json;

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int lines_of(const std::string& path, const std::string& text = "") {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
}

class ChannelPeersTest : public testing::WorkerFixture {
  protected:
    std::unique_ptr<PoolExecutor> python_pool(json::object environ) {
        environ["KWS_PY_STARTS_FILE"] = starts_;
        configure(environ, false, std::vector<std::string>{"/usr/bin/python3", KWS_PY_WORKER});
        return std::make_unique<PoolExecutor>(credentials, *config, "test", 1, sink.logger());
    }
    PXAny call(PoolExecutor& pool, const std::string& program, const std::string& body = "",
               double timeout = 10) {
        return pool.submit(service(program, timeout), json::object{}, body, json::object{}).result();
    }
    std::string starts_ = dir.file("starts");
};

TEST_F(ChannelPeersTest, AHeartbeatingWorkerIsServedAfterEveryIdleGap) {
    auto pool = python_pool({{"KWS_PY_HEARTBEAT_MS", "100"}});
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        // The gap is the point: five heartbeat time-outs without a call.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto r = call(*pool, "echo", "hello " + std::to_string(i));
        const auto* ok = std::get_if<PXResult>(&r);
        ASSERT_TRUE(ok) << px_kind_name(r) << sink.dump();
        EXPECT_EQ(ok->status, 200);
        EXPECT_EQ(ok->body, "hello " + std::to_string(i));
    }
    EXPECT_EQ(lines_of(starts_), 1) << "the worker was restarted\n" << sink.dump();
}

TEST_F(ChannelPeersTest, ABodyOfSeveralFramesIsDeliveredWhole) {
    auto pool = python_pool({});
    std::string body;
    for (int i = 0; i < 1024; ++i) body += static_cast<char>('a' + i % 26);
    auto r = call(*pool, "frames:4", body);
    const auto* ok = std::get_if<PXResult>(&r);
    ASSERT_TRUE(ok) << px_kind_name(r) << sink.dump();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, body);
}

TEST_F(ChannelPeersTest, AFrameAnnouncing512MiBEndsTheCallAsAWorkerErrorWithoutTheMemory) {
    auto pool = python_pool({});
    ASSERT_EQ(std::get<PXResult>(call(*pool, "echo", "warm")).body, "warm");
    long before = rss_kib();
    auto r = call(*pool, "huge:512", "", 60);
    long grown = rss_kib() - before;
    const auto* err = std::get_if<PXError>(&r);
    ASSERT_TRUE(err) << px_kind_name(r) << sink.dump();
    EXPECT_EQ(err->name, "ChannelError");
    EXPECT_LT(grown, 32 * 1024) << "KiB";
    EXPECT_GE(sink.find("its channel's connection dropped during the call"), 0) << sink.dump();
    // Restarted, and serving.
    EXPECT_TRUE(eventually([&] { return lines_of(starts_) == 2; }));
    auto again = call(*pool, "echo", "after");
    ASSERT_TRUE(std::holds_alternative<PXResult>(again)) << px_kind_name(again);
    EXPECT_EQ(std::get<PXResult>(again).body, "after");
}

TEST_F(ChannelPeersTest, AWorkerRefusedByTheHandlerFailsItsStartAtOnceWithTheReason) {
    auto t0 = clk::now();
    auto pool = python_pool({{"KWS_PY_PASSWORD", "not-the-password"}});
    EXPECT_LT(since(t0), 4.0) << "given up before the 5 s online wait";
    EXPECT_FALSE(pool->executors()[0]->online());
    EXPECT_EQ(sink.count("refused a worker's handshake: wrong user name or password (ZAP status 400)"), 1)
        << sink.dump();
    EXPECT_GE(sink.find("failed to go online: its channel refused it (wrong user name or password)"), 0)
        << sink.dump();
}

TEST_F(ChannelPeersTest, AWorkerThatReconnectsAfterEachAnswerIsServedOnItsNextCall) {
    std::string calls = dir.file("calls");
    configure({{"KWS_TEST_RECONNECT", "1"}, {"KWS_TEST_CALLS_FILE", calls}});
    PoolExecutor pool(credentials, *config, "test", 1, sink.logger());
    const pid_t pid = pool.executors()[0]->childpid();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        auto t0 = clk::now();
        auto r = call(pool, "reply:call " + std::to_string(i));
        ASSERT_TRUE(std::holds_alternative<PXResult>(r)) << px_kind_name(r) << sink.dump();
        EXPECT_EQ(std::get<PXResult>(r).status, 200);
        EXPECT_EQ(std::get<PXResult>(r).body, "call " + std::to_string(i));
        EXPECT_LT(since(t0), 2.0);
        // The next call goes out once the worker has its new socket connected, as a caller's
        // next request would come some time after an answer.
        ASSERT_TRUE(eventually([&] { return lines_of(calls, "reconnected") == i + 1; }));
    }
    EXPECT_EQ(pool.executors()[0]->childpid(), pid) << "the same worker served every call";
}

TEST_F(ChannelPeersTest, AnEightMiBBodyComesBackByteForByte) {
    configure();
    PoolExecutor pool(credentials, *config, "test", 1, sink.logger());
    std::string body(8 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : body) c = static_cast<char>(rng());
    auto r = call(pool, "body", body);
    ASSERT_TRUE(std::holds_alternative<PXResult>(r)) << px_kind_name(r);
    EXPECT_EQ(std::get<PXResult>(r).status, 200);
    EXPECT_TRUE(std::get<PXResult>(r).body == body);
}

}  // namespace
}  // namespace korvel
