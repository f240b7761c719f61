#include "libproc0parent/parent_context.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <zmq.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/uuid.hpp"
#include "libkwschannel/zmtp.hpp"
#include "libkwschannel/zmtp_stream.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using clk = std::chrono::steady_clock;

template <class Pred>
bool eventually_true(Pred pred, double seconds = 5) {
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (clk::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A TCP connection to the channel that the test drives byte by byte: a peer that misbehaves.
UniqueFd raw_connect(const ParentContext& pc) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(pc.tcpport()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}

class ParentContextTest : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() { return {{"PATH", "/usr/bin:/bin"}}; }

    std::unique_ptr<ParentContext> channel(std::vector<std::string> cmd = {"sleep", "30"}) {
        return std::make_unique<ParentContext>(credentials_, std::move(cmd), env());
    }

    // A worker's end as a third-party worker built on libzmq would open it: a PAIR socket, PLAIN
    // client, connected from `source` when given.
    zmq::socket_t libzmq_worker(const ParentContext& pc, const std::string& user, const std::string& password,
                                const std::string& source = "") {
        zmq::socket_t s(ctx_, zmq::socket_type::pair);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::plain_username, user);
        s.set(zmq::sockopt::plain_password, password);
        s.connect(source.empty() ? pc.endpoint()
                                 : "tcp://" + source + ":0;127.0.0.1:" + std::to_string(pc.tcpport()));
        return s;
    }
    zmq::socket_t libzmq_worker(const ParentContext& pc) {
        return libzmq_worker(pc, std::string(CHANNEL_USER), password_);
    }

    // A worker's end that has done the handshake and then does only what the test says.
    ZmtpStream raw_worker(ParentContext& pc) {
        auto s = ZmtpStream::client(raw_connect(pc), std::string(CHANNEL_USER), password_);
        auto end = clk::now() + std::chrono::seconds(5);
        while (!s.ready() && clk::now() < end) {
            // The server runs its side inside a receive.
            (void)pc.recv(0.01);
            s.fill();
        }
        EXPECT_TRUE(s.ready());
        return s;
    }

    zmq::context_t ctx_;
    std::string password_ = uuid4();
    std::shared_ptr<ChannelCredentials> credentials_ = std::make_shared<ChannelCredentials>(password_);
    TempDir dir_;
};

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

TEST_F(ParentContextTest, WorkerGetsItsEnvironmentWithTheChannelVariablesReplaced) {
    std::string out = dir_.file("env.txt");
    auto e = env();
    e["KWS_0MQ_SOCKET"] = "tcp://elsewhere:1";
    e["KWS_0MQ_UUID"] = "not-the-password";
    e["KWS_CONFIG_FILE"] = "/etc/x.json";
    ParentContext pc(credentials_, {"sh", "-c", "env > " + out}, e);
    EXPECT_GE(pc.tcpport(), TCP_PORT_START);
    EXPECT_LT(pc.tcpport(), TCP_PORT_STOP);
    EXPECT_EQ(pc.endpoint(), "tcp://127.0.0.1:" + std::to_string(pc.tcpport()));
    EXPECT_EQ(pc.env().at("KWS_0MQ_SOCKET"), pc.endpoint());
    ASSERT_TRUE(pc.proc().wait(10));
    std::string text = korvel::testing::slurp(out);
    EXPECT_NE(text.find("KWS_0MQ_SOCKET=" + pc.endpoint() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("KWS_0MQ_UUID=" + password_ + "\n"), std::string::npos);
    EXPECT_NE(text.find("KWS_CONFIG_FILE=/etc/x.json\n"), std::string::npos);
    EXPECT_EQ(text.find("not-the-password"), std::string::npos);
    EXPECT_EQ(text.find("elsewhere"), std::string::npos);
}

TEST_F(ParentContextTest, PortsAreDrawnInTheRange) {
    std::vector<std::unique_ptr<ParentContext>> channels;
    for (int i = 0; i < 8; ++i) {
        channels.push_back(channel({"true"}));
        EXPECT_GE(channels.back()->tcpport(), 49152);
        EXPECT_LE(channels.back()->tcpport(), 65535);
    }
}

TEST_F(ParentContextTest, NoPortNoProcess) {
    // Hold the only port of the range, so that every draw is refused.
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    std::string marker = dir_.file("started");
    EXPECT_THROW(
        ParentContext(credentials_, {"sh", "-c", "touch " + marker}, env(), PortRange{port, port + 1, 512}),
        OSError);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ParentContextTest, AProgramThatCannotStartFailsTheConstruction) {
    EXPECT_THROW(ParentContext(credentials_, {"/nonexistent/worker"}, env()), OSError);
}

TEST_F(ParentContextTest, TimedReceiveAndSendWithALibzmqWorker) {
    auto pc = channel();
    // Nothing to receive: nothing comes back after about the time limit.
    auto t0 = clk::now();
    EXPECT_FALSE(pc->recv(0.2));
    auto waited = clk::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(2));
    // No worker yet: the channel cannot take a frame.
    EXPECT_FALSE(pc->send("x", 0.1));
    EXPECT_FALSE(pc->send_multipart({"a", "b"}, 0.1));

    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::buffer(std::string(ONLINE)), zmq::send_flags::none);
    auto online = pc->recv(5);
    ASSERT_TRUE(online);
    EXPECT_TRUE(is_online(*online));

    // Two frames of one message read the same frame by frame or whole.
    send_all(worker, {create_retcode(200), "body"});
    EXPECT_EQ(pc->recv(5), create_retcode(200));
    EXPECT_EQ(pc->recv(5), "body");
    send_all(worker, {"one", ""});
    EXPECT_EQ(pc->recv_multipart(5), (std::vector<std::string>{"one", ""}));
    worker.send(zmq::str_buffer("now"), zmq::send_flags::none);
    std::optional<std::string> now;
    ASSERT_TRUE(eventually_true([&] { return (now = pc->recv_nowait()).has_value(); }));
    EXPECT_EQ(now, "now");

    auto frames = create_submit({}, {}, {}, "");
    ASSERT_EQ(pc->send_multipart(frames, 0), 3u);
    EXPECT_EQ(recv_all(worker), frames);

    ASSERT_EQ(pc->send("single", 1.0), 6u);
    EXPECT_EQ(recv_all(worker), std::vector<std::string>{"single"});
    EXPECT_FALSE(pc->broken());
}

TEST_F(ParentContextTest, LargeFramesAndMultiFrameMessagesBothWays) {
    auto pc = channel();
    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::buffer(std::string(ONLINE)), zmq::send_flags::none);
    ASSERT_EQ(pc->recv(5), std::string(ONLINE));

    std::string big(4 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
    std::vector<std::string> out = {std::string(SUBMIT), "{\"SVC\": {}}", big};
    ASSERT_EQ(pc->send_multipart(out, 5), 3u);
    EXPECT_EQ(recv_all(worker), out);

    // Back: a retcode word with a 4 MiB body in one message, then the same as two messages.
    send_all(worker, {create_retcode(200), big});
    auto got = pc->recv_multipart(5);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0], create_retcode(200));
    EXPECT_TRUE((*got)[1] == big);
    send_all(worker, {create_retcode(201)});
    send_all(worker, {big});
    auto first = pc->recv_watching(5);
    ASSERT_TRUE(first.frame);
    EXPECT_EQ(*first.frame, create_retcode(201));
    auto second = pc->recv_watching(5);
    ASSERT_TRUE(second.frame);
    EXPECT_TRUE(*second.frame == big);  // a view into the channel's buffer
}

TEST_F(ParentContextTest, OnlyTheOneUserWithThePasswordFromLoopbackGetsIn) {
    struct Case {
        const char* what;
        std::string user, password, source;
        bool admitted;
    } cases[] = {
        {"wrong password", "zeroro", "not-" + password_, "", false},
        {"wrong user", "admin", password_, "", false},
        {"user with another case", "ZERORO", password_, "", false},
        {"password prefix", "zeroro", password_.substr(0, 35), "", false},
        {"password with a byte more", "zeroro", password_ + "0", "", false},
        {"another loopback address", "zeroro", password_, "127.0.0.2", false},
        {"right pair", "zeroro", password_, "", true},
        {"right pair from an explicit 127.0.0.1 source", "zeroro", password_, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pc = channel();
        zmq::socket_t first = libzmq_worker(*pc, c.user, c.password, c.source);
        first.send(zmq::str_buffer("first"), zmq::send_flags::dontwait);
        if (c.admitted) {
            EXPECT_EQ(pc->recv(5), "first");
            continue;
        }
        EXPECT_FALSE(pc->recv(0.5));
        // The refused peer is dropped; the channel still listens, and the worker with the
        // right credentials gets in.
        zmq::socket_t right = libzmq_worker(*pc);
        right.send(zmq::str_buffer("right"), zmq::send_flags::dontwait);
        EXPECT_EQ(pc->recv(5), "right");
        EXPECT_FALSE(pc->recv(0.3)) << "nothing of the refused peer may arrive";
    }
}

TEST_F(ParentContextTest, ALibzmqWorkerLearnsThatItsCredentialsAreRefused) {
    auto pc = channel();
    zmq::socket_t worker = libzmq_worker(*pc, std::string(CHANNEL_USER), "not-" + password_);
    std::string monitor_ep = "inproc://parent-context-test-monitor";
    zmq_socket_monitor(worker.handle(), monitor_ep.c_str(),
                       ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                           ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
    zmq::socket_t monitor(ctx_, zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.set(zmq::sockopt::rcvtimeo, 50);
    monitor.connect(monitor_ep);
    std::optional<std::uint16_t> event;
    auto end = clk::now() + std::chrono::seconds(10);
    while (!event && clk::now() < end) {
        EXPECT_FALSE(pc->recv(0.05));
        zmq::message_t ev, address;
        if (!monitor.recv(ev)) continue;
        (void)monitor.recv(address);
        std::uint16_t id;
        std::memcpy(&id, ev.data(), sizeof id);
        event = id;
    }
    // The ERROR goes out as the protocol spells it; libzmq 4.3 expects its own misspelling
    // of the name and calls it an unexpected command rather than a refusal. Either way it has
    // learnt that the handshake failed, and stops.
    ASSERT_TRUE(event);
    EXPECT_NE(*event, ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    zmq_socket_monitor(worker.handle(), nullptr, 0);
}

TEST_F(ParentContextTest, EmptiedCredentialsAdmitNoOne) {
    auto pc = channel();
    credentials_->clear();
    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::str_buffer("hello"), zmq::send_flags::dontwait);
    EXPECT_FALSE(pc->recv(1.0));
}

TEST_F(ParentContextTest, APeerThatDoesNotSpeakZmtpIsDroppedAndTheChannelListensOn) {
    const std::string greeting_ok = [] {
        auto g = zmtp::greeting(false);
        return std::string(g.data(), g.size());
    }();
    std::string v2 = greeting_ok;
    v2[10] = 1;
    std::string curve = greeting_ok;
    std::memcpy(curve.data() + 12, "CURVE", 6);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, ' ')},
        {"ZMTP 1 or 2", v2},
        {"another mechanism", curve},
        {"a message before HELLO", greeting_ok + std::string("\x00\x02hi", 4)},
        {"HELLO too large", greeting_ok + std::string("\x06\x00\x00\x00\x01\x00\x00\x00", 9)},
        {"nothing at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pc = channel();
        UniqueFd intruder = raw_connect(*pc);
        if (c.bytes.empty()) {
            ::shutdown(intruder.get(), SHUT_WR);
        } else {
            ASSERT_EQ(::send(intruder.get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.bytes.size()));
        }
        EXPECT_FALSE(pc->recv(0.3));
        zmq::socket_t worker = libzmq_worker(*pc);
        worker.send(zmq::str_buffer("in"), zmq::send_flags::dontwait);
        EXPECT_EQ(pc->recv(5), "in");
    }
}

TEST_F(ParentContextTest, AStalledHandshakeGivesWayAfterItsLimit) {
    auto pc = channel();
    UniqueFd intruder = raw_connect(*pc);  // connects first, then says nothing
    EXPECT_FALSE(pc->recv(0.2));
    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::str_buffer("in"), zmq::send_flags::dontwait);
    EXPECT_EQ(pc->recv(5), "in");
}

TEST_F(ParentContextTest, AWorkerThatBreaksTheProtocolBreaksTheChannel) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"reserved flag bits", std::string("\x80\x01x", 3), "reserved flags"},
        {"a command with MORE", std::string("\x05\x05\x04PING", 7), "command frame with the MORE flag"},
        {"an ERROR command", zmtp::command_frame(zmtp::kError, zmtp::error_data("going away")), "going away"},
        {"a frame of 2^62 bytes", std::string("\x02\x40\x00\x00\x00\x00\x00\x00\x00", 9),
         "more than the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pc = channel();
        ZmtpStream worker = raw_worker(*pc);
        // A good frame first: what came before the fault is still delivered.
        std::string bytes = std::string("\x00\x02ok", 4) + c.bytes;
        ASSERT_EQ(::send(worker.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        EXPECT_EQ(pc->recv(5), "ok");
        try {
            pc->recv(5);
            ADD_FAILURE() << "no ChannelError";
        } catch (const ChannelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_TRUE(pc->broken());
        EXPECT_THROW(pc->recv_watching(0.1), ChannelError);
        EXPECT_FALSE(pc->send("x", 0.1));
        // The worker sees its channel closed.
        auto end = clk::now() + std::chrono::seconds(5);
        while (!worker.peer_closed() && clk::now() < end) {
            pollfd p{worker.fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            try {
                worker.fill();
            } catch (const ChannelError&) {
                break;
            }
        }
        EXPECT_TRUE(worker.peer_closed());
    }
}

TEST_F(ParentContextTest, APingIsAnsweredAndOtherCommandsAreDropped) {
    auto pc = channel();
    ZmtpStream worker = raw_worker(*pc);
    std::string bytes = zmtp::command_frame(zmtp::kPing, std::string("\x00\x0a"
                                                                     "ctx-1",
                                                                     7)) +
                        zmtp::command_frame("SUBSCRIBE", "topic") +
                        std::string(
                            "\x00\x05"
                            "after",
                            7);
    ASSERT_EQ(::send(worker.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    EXPECT_EQ(pc->recv(5), "after");
    // The PONG carries the PING's context back.
    const std::string pong = zmtp::command_frame(zmtp::kPong, "ctx-1");
    std::string got;
    auto end = clk::now() + std::chrono::seconds(5);
    while (got.size() < pong.size() && clk::now() < end) {
        char buf[64];
        pollfd p{worker.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        ssize_t n = ::recv(worker.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, pong);
    EXPECT_FALSE(pc->broken());
}

TEST_F(ParentContextTest, AMessageThatCannotGoOutWholeBreaksTheChannel) {
    auto pc = channel();
    ZmtpStream worker = raw_worker(*pc);  // never reads from here on
    std::string huge(64 << 20, 'x');
    auto t0 = clk::now();
    EXPECT_FALSE(pc->send_multipart({std::string(SUBMIT), "{}", huge}, 0.3));
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(pc->broken());
    // Never a second message after half of one: every later send refuses at once.
    EXPECT_FALSE(pc->send("next", 0.1));
    try {
        pc->recv_watching(0.1);
        ADD_FAILURE() << "no ChannelError";
    } catch (const ChannelError& e) {
        EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
    }
}

TEST_F(ParentContextTest, WatchingSeesTheWorkerEndAfterWhatItSent) {
    auto pc = channel({"sleep", "1"});
    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::str_buffer("last words"), zmq::send_flags::none);
    auto got = pc->recv_watching(5);
    ASSERT_TRUE(got.frame);
    EXPECT_EQ(*got.frame, "last words");
    worker.close();
    auto t0 = clk::now();
    auto end = pc->recv_watching(10);
    EXPECT_FALSE(end.frame);
    EXPECT_TRUE(end.process_ended);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(5));
}

TEST_F(ParentContextTest, DroppingTheChannelEndsItsProcess) {
    pid_t pid;
    {
        auto pc = channel();
        pid = pc->proc().pid();
        EXPECT_TRUE(process_alive(pid));
    }
    EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace korvel
