// The request threads' contexts: a step that waits past the patience hands its context's other
// work to a spare thread, unless none is free.

#include "libkorvel/net/context_runners.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>

namespace korvel::net {
namespace {

using namespace std::chrono_literals;

// Posts a waiting step that holds its thread until `release`, then a plain handler: whether the
// handler runs while the step still waits.
bool runs_beside_a_waiting_step(std::size_t spares) {
    ContextRunners runners(1, spares, 4ms);
    auto& context = *runners.contexts().front();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    boost::asio::post(context, [&] {
        WaitingStep waiting;
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    std::promise<void> ran;
    auto ran_future = ran.get_future();
    boost::asio::post(context, [&] { ran.set_value(); });
    bool beside = ran_future.wait_for(300ms) == std::future_status::ready;
    release.set_value();
    if (!beside) {
        EXPECT_EQ(ran_future.wait_for(2s), std::future_status::ready);
    }

    // The context goes on after the step, whoever runs it now, and again after another wait;
    // what a step leaves to run right after it (as a write that completed at once) runs too.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> again;
        auto again_future = again.get_future();
        boost::asio::post(context, [&] {
            WaitingStep waiting;
            std::this_thread::sleep_for(10ms);
            boost::asio::defer(context, [&] { again.set_value(); });
        });
        EXPECT_EQ(again_future.wait_for(2s), std::future_status::ready);
    }
    return beside;
}

TEST(ContextRunners, AStepThatWaitsHandsItsContextToASpare) { EXPECT_TRUE(runs_beside_a_waiting_step(1)); }

TEST(ContextRunners, WithoutASpareTheContextWaitsForItsStep) { EXPECT_FALSE(runs_beside_a_waiting_step(0)); }

// A step that is not marked, or one that ends within the patience, keeps its thread.
TEST(ContextRunners, ShortStepsStayOnTheirThread) {
    ContextRunners runners(1, 2, 200ms);
    auto& context = *runners.contexts().front();
    std::thread::id first;
    std::promise<void> done;
    boost::asio::post(context, [&] { first = std::this_thread::get_id(); });
    for (int i = 0; i < 50; ++i) {
        boost::asio::post(context, [&, i] {
            WaitingStep waiting;
            std::this_thread::sleep_for(1ms);
            EXPECT_EQ(std::this_thread::get_id(), first);
            if (i == 49) done.set_value();
        });
    }
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

int open_descriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    int n = 0;
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// The descriptors of every context (Asio's reactor) are made with it, not by the first
// connection that lands there: a node's count stays where it started, and a connection that
// reaches an unused context at the descriptor limit needs none but its own.
TEST(ContextRunners, EveryContextHoldsItsDescriptorsFromTheStart) {
    ContextRunners runners(4, 1, 4ms);
    const int before = open_descriptors();
    for (auto* context : runners.contexts()) {
        boost::asio::ip::tcp::socket socket(*context);
        socket.open(boost::asio::ip::tcp::v4());
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace korvel::net
