#include "libproc0parent/parent_context.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <zmq.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/uuid.hpp"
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

    std::unique_ptr<ParentContext> channel(std::vector<std::string> cmd = {"sleep", "30"},
                                           std::int64_t max_message = DEFAULT_MAX_MESSAGE_SIZE) {
        auto pc =
            std::make_unique<ParentContext>(credentials_, std::move(cmd), env(), PortRange{}, max_message);
        pc->on_notice([this](const std::string& text) {
            std::lock_guard lk(notices_mu_);
            notices_.push_back(text);
        });
        return pc;
    }
    // Notices holding `text`, or one of its alternatives separated by "|".
    int notices_with(const std::string& text) {
        std::lock_guard lk(notices_mu_);
        int n = 0;
        for (const auto& notice : notices_) {
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t bar = std::min(text.find('|', start), text.size());
                if (notice.find(text.substr(start, bar - start)) != notice.npos) {
                    ++n;
                    break;
                }
                start = bar + 1;
            }
        }
        return n;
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

    zmq::context_t ctx_;
    std::mutex notices_mu_;
    std::vector<std::string> notices_;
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
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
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
    // A ZMTP 3.1 greeting of a PLAIN client, byte by byte.
    std::string greeting_ok("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x01", 12);
    greeting_ok += std::string("PLAIN") + std::string(15, '\0') + std::string(32, '\0');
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

TEST_F(ParentContextTest, RefusedHandshakesAreNoticedOnceWithTheirReason) {
    struct Case {
        const char* what;
        zmq::socket_type type;
        std::string password;  // empty: no PLAIN credentials (the NULL mechanism)
        std::string reason;
        bool zap_refusal;
    } cases[] = {
        {"wrong password", zmq::socket_type::pair, "not-" + password_,
         "refused a worker's handshake: wrong user name or password (ZAP status 400)", true},
        // Which end sees the mismatch first varies: the server, or the client, which closes (the
        // server's next write then fails).
        {"NULL mechanism", zmq::socket_type::pair, "",
         "the peer's security mechanism is not PLAIN|a handshake failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        notices_.clear();
        auto pc = channel();
        zmq::socket_t worker(ctx_, c.type);
        worker.set(zmq::sockopt::linger, 0);
        if (!c.password.empty()) {
            worker.set(zmq::sockopt::plain_username, std::string(CHANNEL_USER));
            worker.set(zmq::sockopt::plain_password, c.password);
        }
        worker.connect(pc->endpoint());
        std::optional<std::string> refused;
        ASSERT_TRUE(eventually_true(
            [&] {
                auto w = pc->recv_watching(0.05, false, true);
                if (w.refused) refused = w.refused;
                return notices_with(c.reason) > 0;
            },
            10))
            << [&] {
                   std::lock_guard lk(notices_mu_);
                   std::string all;
                   for (const auto& n : notices_) all += n + "\n";
                   return all;
               }();
        // libzmq tries again and is refused again: the reason is told once, not at every try.
        for (auto until = clk::now() + std::chrono::milliseconds(500); clk::now() < until;)
            (void)pc->recv_watching(0.05, false, true);
        {
            // Each reason once (a refusal that both ends see may be told in both its forms).
            std::lock_guard lk(notices_mu_);
            EXPECT_EQ(std::set<std::string>(notices_.begin(), notices_.end()).size(), notices_.size());
        }
        if (c.zap_refusal) {
            EXPECT_EQ(notices_with(c.reason), 1);
        }
        EXPECT_EQ(refused.has_value(), c.zap_refusal);
        if (c.zap_refusal) {
            EXPECT_EQ(*refused, "wrong user name or password");
        }
    }
}

TEST_F(ParentContextTest, SilentConnectionsAndGarbageDelayNoWorker) {
    auto pc = channel();
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 9; ++i) silent.push_back(raw_connect(*pc));
    UniqueFd garbage = raw_connect(*pc);
    std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(100, '\x7f');
    ASSERT_EQ(::send(garbage.get(), junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    auto t0 = clk::now();
    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::buffer(std::string(ONLINE)), zmq::send_flags::dontwait);
    EXPECT_EQ(pc->recv(3), std::string(ONLINE));
    ASSERT_EQ(pc->send("call", 3), 4u);
    worker.set(zmq::sockopt::rcvtimeo, 3000);
    zmq::message_t m;
    ASSERT_TRUE(worker.recv(m));
    worker.send(zmq::str_buffer("answer"), zmq::send_flags::none);
    EXPECT_EQ(pc->recv(3), "answer");
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(3));
}

TEST_F(ParentContextTest, AnIdleChannelTakesAReconnectingWorker) {
    auto pc = channel();
    {
        zmq::socket_t first = libzmq_worker(*pc);
        first.send(zmq::str_buffer("first"), zmq::send_flags::none);
        ASSERT_EQ(pc->recv(5), "first");
    }
    // Looked at while idle, the channel lets go of the old connection (a bound PAIR socket takes
    // no second peer while it holds one), then takes the worker's new socket.
    ASSERT_TRUE(eventually_true([&] {
        pc->tend();
        return !pc->has_peer();
    }));
    zmq::socket_t second = libzmq_worker(*pc);
    ASSERT_TRUE(eventually_true([&] {
        pc->tend();
        return pc->connections() == 2;
    }));
    ASSERT_EQ(pc->send("to the second", 5), 13u);
    second.set(zmq::sockopt::rcvtimeo, 5000);
    zmq::message_t m;
    ASSERT_TRUE(second.recv(m));
    EXPECT_EQ(m.to_string(), "to the second");
}

TEST_F(ParentContextTest, AFrameOverTheBoundDropsTheConnectionAndTheCallLearnsIt) {
    auto pc = channel({"sleep", "30"}, 1 << 20);
    zmq::socket_t worker = libzmq_worker(*pc);
    worker.send(zmq::buffer(std::string(ONLINE)), zmq::send_flags::none);
    ASSERT_EQ(pc->recv(5), std::string(ONLINE));
    ASSERT_EQ(pc->send_multipart({SUBMIT, "{}", "body"}, 5), 3u);
    EXPECT_EQ(recv_all(worker).size(), 3u);
    worker.send(zmq::buffer(create_retcode(200)), zmq::send_flags::none);
    worker.send(zmq::buffer(std::string((1 << 20) + 1, 'x')), zmq::send_flags::none);
    auto code = pc->recv_watching(5);
    ASSERT_TRUE(code.frame);
    EXPECT_EQ(*code.frame, create_retcode(200));
    auto t0 = clk::now();
    auto body = pc->recv_watching(20, true);
    EXPECT_FALSE(body.frame);
    EXPECT_TRUE(body.dropped);
    EXPECT_FALSE(body.process_ended);
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(10)) << "seen as it happened, not at the time limit";
    // libzmq connects the worker again by itself: the channel goes on.
    worker.send(zmq::str_buffer("again"), zmq::send_flags::none);
    EXPECT_EQ(pc->recv(10), "again");
}

TEST_F(ParentContextTest, ABodyOfSeveralFramesComesWholeOrNotAtAll) {
    auto pc = channel({"sleep", "30"}, 1 << 20);
    zmq::socket_t worker = libzmq_worker(*pc);
    send_all(worker, {"one-", "two-", "three"});
    auto whole = pc->recv_watching(5, true);
    ASSERT_TRUE(whole.frame);
    EXPECT_EQ(*whole.frame, "one-two-three");
    // Frames that each fit but together break the bound: refused, never cut; the next message
    // is still read.
    std::string part(600 << 10, 'p');
    send_all(worker, {part, part});
    send_all(worker, {"next"});
    auto big = pc->recv_watching(5, true);
    EXPECT_FALSE(big.frame);
    ASSERT_TRUE(big.too_large);
    EXPECT_NE(big.too_large->find("more than 1048576 bytes"), std::string::npos) << *big.too_large;
    auto next = pc->recv_watching(5, true);
    ASSERT_TRUE(next.frame);
    EXPECT_EQ(*next.frame, "next");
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
