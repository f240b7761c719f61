// The background loop: a pass that throws is logged with its trace and the loop goes on; stop
// cuts a long pause short; wake starts the next pass at once.

#include "libcommon/background_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libcommon/errors.hpp"

namespace korvel {
namespace {

// Collects log blocks and lets the test wait for a condition on them.
struct LogSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    int passes = 0;

    Logger logger() {
        return [this](const std::vector<std::string>& msgs, const LogOpts& opts) {
            std::lock_guard lk(m);
            for (const auto& s : msgs) lines.push_back(s);
            if (opts.dotrace) lines.push_back(current_error_text());
            cv.notify_all();
        };
    }
    template <class Pred>
    bool wait_for(Pred pred) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, std::chrono::seconds(10), pred);
    }
};

TEST(BackgroundLoop, AFailingPassIsLoggedWithItsTraceAndTheLoopGoesOn) {
    LogSink sink;
    BackgroundLoop loop(
        "test_function", sink.logger(),
        [&] {
            std::lock_guard lk(sink.m);
            int n = ++sink.passes;
            sink.cv.notify_all();
            if (n == 1) throw StorageIOError("the shared folder is gone");
            return 0.0;
        },
        0.01);
    loop.start();
    ASSERT_TRUE(sink.wait_for([&] { return sink.passes >= 3; }));
    loop.stop();
    EXPECT_FALSE(loop.running());
    std::lock_guard lk(sink.m);
    ASSERT_GE(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "Error in 'test_function':");
    EXPECT_NE(sink.lines[1].find("StorageIOError: the shared folder is gone"), std::string::npos)
        << sink.lines[1];
}

// A pass that keeps failing the same way (a file it cannot open while the process is out of
// descriptors) is logged once, not at every pass; a pass that works, or fails otherwise, ends
// the repeat.
TEST(BackgroundLoop, TheSameFailureAgainIsLoggedOnce) {
    LogSink sink;
    BackgroundLoop loop(
        "test_function", sink.logger(),
        [&] {
            std::lock_guard lk(sink.m);
            int n = ++sink.passes;
            sink.cv.notify_all();
            if (n <= 20) throw OSError("Too many open files: '/q'");
            if (n == 21) return 0.0;
            if (n <= 30) throw OSError("Too many open files: '/q'");
            if (n == 31) throw OSError("No space left on device: '/q'");
            return 0.0;
        },
        0.001);
    loop.start();
    ASSERT_TRUE(sink.wait_for([&] { return sink.passes >= 32; }));
    loop.stop();
    std::lock_guard lk(sink.m);
    int errors = 0, other = 0;
    for (const auto& l : sink.lines) {
        if (l == "Error in 'test_function':") ++errors;
        if (l.find("No space left") != std::string::npos) ++other;
    }
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(other, 1);
}

TEST(BackgroundLoop, StopEndsALongPauseAndWakeStartsTheNextPass) {
    LogSink sink;
    BackgroundLoop loop(
        "sleepy", sink.logger(),
        [&] {
            std::lock_guard lk(sink.m);
            ++sink.passes;
            sink.cv.notify_all();
            return 3600.0;
        },
        3600.0);
    loop.start();
    ASSERT_TRUE(sink.wait_for([&] { return sink.passes == 1; }));
    loop.wake();
    ASSERT_TRUE(sink.wait_for([&] { return sink.passes == 2; }));
    auto t0 = std::chrono::steady_clock::now();
    loop.stop();
    // An hour's pause must not hold the stop: well under a second is the proof it was cut.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(loop.running());
    loop.start();  // a stopped loop stays stopped
    EXPECT_FALSE(loop.running());
}

}  // namespace
}  // namespace korvel
