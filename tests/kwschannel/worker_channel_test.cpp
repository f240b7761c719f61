// The worker's end of a channel against a libzmq PAIR socket that is a PLAIN server with a ZAP
// handler: what a server built on libzmq would run, so the worker end speaks the same protocol.
#include "libkwschannel/worker_channel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <zmq.hpp>

#include "libcommon/file_io.hpp"
#include "libcommon/uuid.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "support/zap_authenticator.hpp"

namespace korvel {
namespace {

using clk = std::chrono::steady_clock;

std::string endpoint_of(zmq::socket_t& s) { return s.get(zmq::sockopt::last_endpoint); }

std::vector<std::string> recv_all(zmq::socket_t& s) {
    std::vector<std::string> got;
    zmq::message_t m;
    do {
        if (!s.recv(m)) break;
        got.push_back(m.to_string());
    } while (m.more());
    return got;
}

void send_all(zmq::socket_t& s, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        s.send(zmq::buffer(frames[i]),
               i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 1000);
    return s;
}

// A port nobody listens on (for now).
int unused_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class WorkerChannelTest : public ::testing::Test {
  protected:
    // A PAIR socket as PLAIN server, bound on loopback; received messages wait at most 10 s.
    zmq::socket_t libzmq_server(const std::string& at = "tcp://127.0.0.1:*") {
        zmq::socket_t s(ctx_, zmq::socket_type::pair);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::plain_server, 1);
        s.set(zmq::sockopt::rcvtimeo, 10000);
        s.set(zmq::sockopt::sndtimeo, 10000);
        s.bind(at);
        return s;
    }

    // Stops any wait after `seconds`, so that no test hangs.
    WorkerChannel::Options options(double seconds = 10) {
        WorkerChannel::Options o;
        auto end =
            clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
        o.stop = [end] { return clk::now() > end; };
        o.warn = [this](const std::string& text) {
            std::lock_guard lk(mu_);
            warnings_.push_back(text);
        };
        return o;
    }

    std::vector<std::string> warnings() {
        std::lock_guard lk(mu_);
        return warnings_;
    }

    zmq::context_t ctx_;
    std::string password_ = uuid4();
    ZapAuthenticator auth_{ctx_, password_};
    std::mutex mu_;
    std::vector<std::string> warnings_;
};

TEST_F(WorkerChannelTest, TalksToALibzmqServerBothWays) {
    auto server = libzmq_server();
    WorkerChannel worker({endpoint_of(server), password_}, options());
    ASSERT_TRUE(worker.send(ONLINE));
    EXPECT_EQ(recv_all(server), std::vector<std::string>{std::string(ONLINE)});

    // A submit message with a 4 MiB body.
    std::string big = pattern(4 << 20);
    std::vector<std::string> submit = {std::string(SUBMIT), "{\"SVC\": {}}", big};
    send_all(server, submit);
    auto got = worker.recv(10000);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], SUBMIT);
    EXPECT_EQ((*got)[1], submit[1]);
    EXPECT_TRUE((*got)[2] == big);

    // Back: one message of two frames, then two messages in one write.
    ASSERT_TRUE(worker.send_message({create_retcode(200), big}));
    auto answer = recv_all(server);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0], create_retcode(200));
    EXPECT_TRUE(answer[1] == big);
    ASSERT_TRUE(worker.send_messages({create_retcode(404), "{}"}));
    EXPECT_EQ(recv_all(server), std::vector<std::string>{create_retcode(404)});
    EXPECT_EQ(recv_all(server), std::vector<std::string>{"{}"});
    ASSERT_TRUE(worker.send_message({"", "", ""}));
    EXPECT_EQ(recv_all(server), (std::vector<std::string>{"", "", ""}));

    // Nothing more: a receive gives up after its time.
    auto t0 = clk::now();
    EXPECT_FALSE(worker.recv(200));
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(190));
    EXPECT_FALSE(worker.closed());
    EXPECT_TRUE(warnings().empty());
}

TEST_F(WorkerChannelTest, TheCallLoopServesSubmitMessagesOnly) {
    auto server = libzmq_server();
    WorkerChannel worker({endpoint_of(server), password_}, options());
    send_all(server, {"not", "a call"});
    send_all(server, {std::string(SUBMIT), "{\"n\": 1}"});  // two frames: not a call either
    send_all(server, {std::string(SUBMIT), "{\"n\": 2}", "body"});
    std::vector<std::pair<std::string, std::string>> calls;
    ServeOptions o;
    o.one_call = true;
    o.stop = [end = clk::now() + std::chrono::seconds(10)] { return clk::now() > end; };
    serve_calls(worker, o, [&](std::string_view payload, std::string_view body) {
        calls.emplace_back(payload, body);
        return 200;
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "{\"n\": 2}");
    EXPECT_EQ(calls[0].second, "body");

    // A pooled worker that answered otherwise than 200 stops after that call.
    send_all(server, {std::string(SUBMIT), "{}", ""});
    send_all(server, {std::string(SUBMIT), "{}", "never served"});
    o.one_call = false;
    o.stop_unless_200 = true;
    int served = 0;
    serve_calls(worker, o, [&](std::string_view, std::string_view) { return ++served, 500; });
    EXPECT_EQ(served, 1);
}

TEST_F(WorkerChannelTest, RefusedCredentialsEndTheAttemptAtOnce) {
    struct Case {
        const char* what;
        std::string user, password;
    } cases[] = {
        {"wrong password", "zeroro", "not-" + password_},
        {"wrong user", "root", password_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = libzmq_server();
        auto o = options();
        o.user = c.user;
        auto t0 = clk::now();
        try {
            WorkerChannel worker({endpoint_of(server), c.password}, o);
            ADD_FAILURE() << "admitted";
        } catch (const ChannelError& e) {
            // libzmq's reason: the ZAP handler's status code.
            EXPECT_NE(std::string(e.what()).find("ERROR '400'"), std::string::npos) << e.what();
        }
        EXPECT_LT(clk::now() - t0, std::chrono::seconds(5));
    }
}

TEST_F(WorkerChannelTest, WaitsForAServerThatIsNotThereYet) {
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(unused_port());
    auto opened = std::async(std::launch::async, [&] {
        WorkerChannel worker({endpoint, password_}, options());
        return worker.send("late");
    });
    ASSERT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto server = libzmq_server(endpoint);
    EXPECT_TRUE(opened.get());
    EXPECT_EQ(recv_all(server), std::vector<std::string>{"late"});
    auto w = warnings();
    ASSERT_EQ(w.size(), 1u) << "told once, not at every try";
    EXPECT_NE(w[0].find("trying again"), std::string::npos) << w[0];

    // A worker that has to stop gives up waiting.
    std::string nowhere = "tcp://127.0.0.1:" + std::to_string(unused_port());
    auto t0 = clk::now();
    EXPECT_THROW(WorkerChannel({nowhere, password_}, options(0.3)), ChannelError);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(3));
    EXPECT_THROW(WorkerChannel({"ipc:///tmp/x", password_}, options()), ChannelError);
}

TEST_F(WorkerChannelTest, AServerThatGoesAwayClosesTheChannel) {
    auto server = libzmq_server();
    WorkerChannel worker({endpoint_of(server), password_}, options());
    ASSERT_TRUE(worker.send(ONLINE));
    EXPECT_EQ(recv_all(server).size(), 1u);
    server.close();
    auto end = clk::now() + std::chrono::seconds(5);
    while (!worker.closed() && clk::now() < end) EXPECT_FALSE(worker.recv(100));
    EXPECT_TRUE(worker.closed());
    EXPECT_FALSE(worker.send("too late"));
}

TEST_F(WorkerChannelTest, HeartbeatsOfALibzmqServerAreAnswered) {
    zmq::socket_t server(ctx_, zmq::socket_type::pair);
    server.set(zmq::sockopt::linger, 0);
    server.set(zmq::sockopt::plain_server, 1);
    server.set(zmq::sockopt::heartbeat_ivl, 50);
    server.set(zmq::sockopt::heartbeat_timeout, 200);
    server.set(zmq::sockopt::rcvtimeo, 5000);
    server.bind("tcp://127.0.0.1:*");
    WorkerChannel worker({endpoint_of(server), password_}, options());
    // Idle in receives for several heartbeat time-outs: a PING left unanswered would make
    // libzmq drop the connection.
    auto end = clk::now() + std::chrono::milliseconds(1000);
    while (clk::now() < end) EXPECT_FALSE(worker.recv(50));
    ASSERT_FALSE(worker.closed());
    server.send(zmq::str_buffer("still here"), zmq::send_flags::none);
    auto got = worker.recv(5000);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], "still here");
}

TEST_F(WorkerChannelTest, CloseWithFlushDeliversWhatWasSent) {
    auto server = libzmq_server();
    std::string big = pattern(8 << 20);
    {
        WorkerChannel worker({endpoint_of(server), password_}, options());
        ASSERT_TRUE(worker.send_message({create_retcode(200), big}));
        worker.close(true);
        EXPECT_TRUE(worker.closed());
    }
    auto got = recv_all(server);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1] == big);
}

TEST(ChannelEnvironment, ScrubbingTakesThePasswordOutOfTheEnvironment) {
    static char socket_entry[] = "KWS_0MQ_SOCKET=tcp://127.0.0.1:5";
    static char password_entry[] = "KWS_0MQ_UUID=s3cret";
    ::putenv(socket_entry);
    ::putenv(password_entry);
    auto kept = channel_from_environment(false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->password, "s3cret");
    EXPECT_NE(std::getenv("KWS_0MQ_UUID"), nullptr);
    auto taken = channel_from_environment(true);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->endpoint, "tcp://127.0.0.1:5");
    EXPECT_EQ(taken->password, "s3cret");
    EXPECT_EQ(std::getenv("KWS_0MQ_UUID"), nullptr);
    EXPECT_EQ(std::getenv("KWS_0MQ_SOCKET"), nullptr);
    EXPECT_STREQ(password_entry, "KWS_0MQ_UUID=xxxxxx");
    EXPECT_FALSE(channel_from_environment(true));
}

}  // namespace
}  // namespace korvel
