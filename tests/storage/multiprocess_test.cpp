// Several processes on one shared folder: exactly-once acquisition, a lock held by another
// process, writers killed in the middle of a rewrite, and writes that fail for lack of space.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "libcommon/child_process.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"
#include "libcommon/scope_guard.hpp"
#include "storage/storage_fixture.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace korvel::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kHelper = KWS_STORAGE_HELPER;

ChildProcess helper(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kHelper};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildProcess::spawn(argv, {{"PATH", "/usr/bin:/bin"}});
}

/// Waits for `p` to exit; its exit code, or -1 when it did not end in time or was signalled.
int exit_code(const ChildProcess& p, double seconds) {
    if (!p.wait(seconds)) return -1;
    int st = *p.wait_status();
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> temporaries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename();
        if (n.starts_with(".kws_shared.json.tmp-")) out.push_back(n);
    }
    return out;
}

/// Whether an unlocked read of the queue file parses as a queue document.
bool parses(const std::string& path) {
    try {
        return parse_json(slurp(path)).as_object().at("batch_queue").is_array();
    } catch (const std::exception&) {
        return false;
    }
}

class MultiProcessTest : public StorageFixture {
  protected:
    void SetUp() override {
        open([](json::object& c) {
            c["batch_limits"] =
                json::object{{"scheduled", json::object{{"user", 0}, {"tenant", 0}, {"server", 0}}},
                             {"running", json::object{{"user", 0}, {"tenant", 0}, {"server", 0}}}};
        });
    }
    /// A configuration file for another node on the same folder.
    std::string node_config(int port, const std::function<void(json::object&)>& edit = {}) {
        json::object c = parse_json(slurp(dir.file("config.json"))).as_object();
        c["listen_port"] = port;
        if (edit) edit(c);
        return dir.write("config-" + std::to_string(port) + ".json", to_json(c));
    }
};

TEST_F(MultiProcessTest, FourProcessesAppendAndAcquireEachBatchExactlyOnce) {
    // This test is about exclusion, not about the disk: on a memory file system, where forcing
    // to disk costs nothing, its few thousand rewrites take seconds instead of tens of seconds.
    std::string memory = "/dev/shm/kwstest-XXXXXX";
    if (::mkdtemp(memory.data())) {
        shared_ = memory + "/shared";
        SetUp();
    }
    ScopeGuard remove_memory([&] {
        if (!shared_.empty()) fs::remove_all(memory);
    });
    constexpr int kPerAppender = 300;
    const std::string appender_config = node_config(9001);
    const std::string stop = dir.file("stop");
    std::vector<ChildProcess> appenders, acquirers;
    appenders.push_back(helper({"append", appender_config, std::to_string(kPerAppender), "a"}));
    appenders.push_back(helper({"append", appender_config, std::to_string(kPerAppender), "b"}));
    for (int i = 0; i < 2; ++i) {
        acquirers.push_back(helper({"acquire", node_config(9002 + i), "life-" + std::to_string(i), stop,
                                    dir.file("acquired-" + std::to_string(i))}));
    }

    // Meanwhile, unlocked reads must always find a whole queue file.
    int reads = 0, broken = 0;
    auto watch_until = [&](const std::function<bool()>& done, double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && Clock::now() < deadline) {
            ++reads;
            if (!parses(queue_path())) ++broken;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    };
    ASSERT_TRUE(watch_until([&] { return !appenders[0].running() && !appenders[1].running(); }, 60));
    for (auto& a : appenders) EXPECT_EQ(exit_code(a, 0), 0);
    std::ofstream(stop) << "stop";
    ASSERT_TRUE(watch_until([&] { return !acquirers[0].running() && !acquirers[1].running(); }, 60));
    for (auto& a : acquirers) EXPECT_EQ(exit_code(a, 0), 0);
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";

    std::multiset<std::string> acquired;
    std::map<std::string, std::string> acquirer_of;
    for (int i = 0; i < 2; ++i) {
        for (const auto& u : lines_of(dir.file("acquired-" + std::to_string(i)))) {
            acquired.insert(u);
            acquirer_of[u] = std::to_string(i);
        }
    }
    std::map<std::string, int> in_queue;
    json::array q = queue();
    for (const auto& b : q) ++in_queue[std::string(b.at("uuid").as_string())];
    EXPECT_EQ(q.size(), 2u * kPerAppender);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kPerAppender; ++i) {
            std::string id = std::string(prefix) + "-" + std::to_string(i);
            EXPECT_EQ(in_queue[id], 1) << id;
            EXPECT_EQ(acquired.count(id), 1u) << id;
        }
    }
    // Each batch finished on the node that acquired it, by the process that acquired it.
    for (const auto& b : q) {
        std::string id(b.at("uuid").as_string());
        EXPECT_EQ(b.at("status"), "finished") << id;
        EXPECT_EQ(b.at("node_life").as_string(), "life-" + acquirer_of[id]) << id;
    }
    EXPECT_TRUE(temporaries(shared()).empty());
}

TEST_F(MultiProcessTest, ALockHeldByAnotherProcessPastTheTimeOutChangesNothing) {
    put_queue({make_batch("a")});
    const std::string before = queue_text();
    const ino_t inode = inode_of(queue_path());
    const std::string ready = dir.file("ready");
    ChildProcess holder = helper({"hold", queue_path(), ready});
    ASSERT_TRUE(wait_until([&] { return fs::exists(ready); }, 10));

    auto t0 = Clock::now();
    EXPECT_THROW(storage->batch_queue_append(make_batch("b")), LockError);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - t0).count(), 0.3);
    EXPECT_THROW(storage->batch_queue_update(make_batch("a", "T1", "U1", "running")), LockError);
    EXPECT_THROW(storage->batch_queue_acquire("life"), LockError);
    EXPECT_THROW(storage->batch_queue_cancel_scheduled("T1", "U1", "a"), LockError);
    EXPECT_THROW(storage->batch_queue_readall(), LockError);
    EXPECT_THROW(storage->read_shared(), LockError);
    EXPECT_EQ(queue_text(), before);
    EXPECT_EQ(inode_of(queue_path()), inode);
    EXPECT_EQ(storage->queue_append_count(), 0);
    EXPECT_EQ(storage->queue_pop_count(), 0);

    // The lock goes with the process.
    holder.kill();
    ASSERT_TRUE(holder.wait(10));
    EXPECT_TRUE(storage->batch_queue_append(make_batch("b")));
    EXPECT_EQ(uuids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MultiProcessTest, AWriterKilledInTheMiddleOfRewritesNeverLeavesABrokenQueue) {
    // A queue of some size, so that each rewrite takes a while.
    json::array base;
    for (int i = 0; i < 50; ++i) {
        json::object b = make_batch("base-" + std::to_string(i));
        b["request"].as_object()["bytes"] = std::string(20000, 'b');
        base.push_back(b);
    }
    put_queue(base);
    // The writer's batches end long ago, so that its next append drops them again.
    const std::string config = node_config(9005, [](json::object& c) { c["batch_trashold"] = 1; });
    std::mt19937 rng(12345);
    int killed_mid_write = 0;
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        const std::string ready = dir.file("ready-" + std::to_string(round));
        ChildProcess writer = helper({"churn", config, ready});
        ASSERT_TRUE(wait_until([&] { return fs::exists(ready) || !writer.running(); }, 10));
        ASSERT_TRUE(writer.running());
        if (round % 2 == 0) {
            // Right inside a rewrite: while its temporary file exists.
            ASSERT_TRUE(wait_until([&] { return !temporaries(shared()).empty(); }, 10));
        } else {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<>(0, 40)(rng)));
        }
        writer.kill();
        ASSERT_TRUE(writer.wait(10));
        if (auto left = temporaries(shared()); !left.empty()) {
            ++killed_mid_write;
            for (const auto& t : left) fs::remove(shared() + "/" + t);
        }

        ASSERT_TRUE(parses(queue_path()));
        json::array q = queue();
        for (int i = 0; i < 50; ++i) EXPECT_NO_THROW(find(q, "base-" + std::to_string(i)));
        // The lock died with the writer; the queue goes on.
        EXPECT_NO_THROW(storage->batch_queue_readall());
    }
    EXPECT_GE(killed_mid_write, 8);
    // The next start clears what a killed writer left.
    dir.write("shared/.kws_shared.json.tmp-left", "partial");
    open();
    EXPECT_TRUE(temporaries(shared()).empty());
    EXPECT_GE(queue().size(), 50u);
}

TEST_F(MultiProcessTest, AWriteThatFailsForLackOfSpaceLeavesThePreviousQueueWhole) {
    json::array base;
    for (int i = 0; i < 20; ++i) base.push_back(make_batch("base-" + std::to_string(i)));
    put_queue(base);
    const std::string before = queue_text();
    // Room for the present queue, not for one with a big batch more.
    ChildProcess writer = helper({"fsize", node_config(9006), std::to_string(before.size() + 4096)});
    EXPECT_EQ(exit_code(writer, 30), 0) << "the append must fail with StorageIOError";
    EXPECT_EQ(queue_text(), before);
    EXPECT_TRUE(temporaries(shared()).empty());
    EXPECT_TRUE(storage->batch_queue_append(make_batch("after")));
    EXPECT_EQ(queue().size(), 21u);
}

}  // namespace
}  // namespace korvel
