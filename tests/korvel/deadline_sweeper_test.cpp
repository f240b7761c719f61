// The connections' deadline sweeper on real sockets: a socket past its deadline is shut down; one
// with its deadline ahead, never armed, disarmed or released is left alone.

#include "libkorvel/net/deadline_sweeper.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace korvel::net {
namespace {

using namespace std::chrono_literals;

// True when the socket was shut down for reading: a read returns the end at once instead of
// "nothing yet".
bool is_shut_down(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(DeadlineSweeper, CutsOnlySocketsPastTheirDeadline) {
    struct Case {
        const char* name;
        std::function<void(DeadlineSweeper::Slot&)> arm;
        bool cut;
    } cases[] = {
        {"past its deadline", [](auto& s) { s.expires_after(0ms); }, true},
        {"deadline ahead", [](auto& s) { s.expires_after(1h); }, false},
        {"never armed", [](auto&) {}, false},
        {"disarmed", [](auto& s) { s.expires_after(0ms); s.expires_never(); }, false},
        {"re-armed ahead", [](auto& s) { s.expires_after(0ms); s.expires_after(1h); }, false},
        {"released", [](auto& s) { s.expires_after(0ms); s.release(); }, false},
    };
    boost::asio::io_context loop;
    DeadlineSweeper sweeper(loop, 10ms);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int fds[2], others[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, others), 0);
        {
            // Another watched socket beside it, so that the list is walked past its head.
            auto other = sweeper.watch(others[0]);
            auto slot = sweeper.watch(fds[0]);
            k.arm(slot);
            sweeper.sweep();
            EXPECT_EQ(is_shut_down(fds[0]), k.cut);
            EXPECT_FALSE(is_shut_down(others[0]));
        }
        for (int fd : {fds[0], fds[1], others[0], others[1]}) ::close(fd);
    }
}

TEST(DeadlineSweeper, SweepsOnItsOwnOnTheLoop) {
    boost::asio::io_context loop;
    DeadlineSweeper sweeper(loop, 10ms);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto slot = sweeper.watch(fds[0]);
    slot.expires_after(50ms);
    sweeper.start();
    for (int i = 0; i < 500 && !is_shut_down(fds[0]); ++i) loop.run_for(10ms);
    EXPECT_TRUE(is_shut_down(fds[0]));
    slot.release();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace korvel::net
