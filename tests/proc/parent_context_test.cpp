#include "libproc0parent/parent_context.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "libcommon/errors.hpp"
#include "libcommon/uuid.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "libproc0parent/zap_authenticator.hpp"
#include "support/temp_dir.hpp"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using clk = std::chrono::steady_clock;

class ParentContextTest : public ::testing::Test {
  protected:
    std::map<std::string, std::string> env() { return {{"PATH", "/usr/bin:/bin"}}; }

    // A client end as a worker would open it.
    zmq::socket_t connect_worker_end(const ParentContext& pc) {
        zmq::socket_t s(ctx_, zmq::socket_type::pair);
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::plain_username, ZAP_PLAIN_USER);
        s.set(zmq::sockopt::plain_password, password_);
        s.connect(pc.endpoint());
        return s;
    }

    zmq::context_t ctx_;
    std::string password_ = uuid4();
    ZapAuthenticator auth_{ctx_, password_};
    TempDir dir_;
};

TEST_F(ParentContextTest, WorkerGetsItsEnvironmentWithTheChannelVariablesReplaced) {
    std::string out = dir_.file("env.txt");
    auto e = env();
    e["KWS_0MQ_SOCKET"] = "tcp://elsewhere:1";
    e["KWS_0MQ_UUID"] = "not-the-password";
    e["KWS_CONFIG_FILE"] = "/etc/x.json";
    ParentContext pc(ctx_, password_, {"sh", "-c", "env > " + out}, e);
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
        channels.push_back(
            std::make_unique<ParentContext>(ctx_, password_, std::vector<std::string>{"true"}, env()));
        EXPECT_GE(channels.back()->tcpport(), 49152);
        EXPECT_LE(channels.back()->tcpport(), 65535);
    }
}

TEST_F(ParentContextTest, NoPortNoProcess) {
    // Hold the only port of the range, so that every draw is refused.
    zmq::socket_t holder(ctx_, zmq::socket_type::pair);
    holder.set(zmq::sockopt::linger, 0);
    holder.bind("tcp://127.0.0.1:*");
    std::string ep = holder.get(zmq::sockopt::last_endpoint);
    int port = std::stoi(ep.substr(ep.rfind(':') + 1));
    std::string marker = dir_.file("started");
    EXPECT_THROW(ParentContext(ctx_, password_, {"sh", "-c", "touch " + marker}, env(),
                               PortRange{port, port + 1, 512}),
                 OSError);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ParentContextTest, AProgramThatCannotStartFailsTheConstruction) {
    EXPECT_THROW(ParentContext(ctx_, password_, {"/nonexistent/worker"}, env()), OSError);
}

TEST_F(ParentContextTest, TimedReceiveAndSend) {
    ParentContext pc(ctx_, password_, {"sleep", "30"}, env());
    // Nothing to receive: nothing comes back after about the time limit.
    auto t0 = clk::now();
    EXPECT_FALSE(pc.recv(0.2));
    auto waited = clk::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(190));
    EXPECT_LT(waited, std::chrono::seconds(2));
    // No peer yet: a PAIR socket cannot take a frame.
    EXPECT_FALSE(pc.send("x", 0.1));
    EXPECT_FALSE(pc.send_multipart({"a", "b"}, 0.1));

    zmq::socket_t worker = connect_worker_end(pc);
    worker.send(zmq::buffer(std::string(ONLINE)), zmq::send_flags::none);
    auto online = pc.recv(5);
    ASSERT_TRUE(online);
    EXPECT_TRUE(is_online(*online));

    // Two frames of one message read the same frame by frame or whole.
    worker.send(zmq::buffer(create_retcode(200)), zmq::send_flags::sndmore);
    worker.send(zmq::str_buffer("body"), zmq::send_flags::none);
    EXPECT_EQ(pc.recv(5), create_retcode(200));
    EXPECT_EQ(pc.recv(5), "body");
    worker.send(zmq::str_buffer("one"), zmq::send_flags::sndmore);
    worker.send(zmq::str_buffer(""), zmq::send_flags::none);
    EXPECT_EQ(pc.recv_multipart(5), (std::vector<std::string>{"one", ""}));

    auto frames = create_submit({}, {}, {}, "");
    ASSERT_EQ(pc.send_multipart(frames, 0), 3u);
    std::vector<std::string> got;
    zmq::message_t m;
    do {
        ASSERT_TRUE(worker.recv(m));
        got.push_back(m.to_string());
    } while (m.more());
    EXPECT_EQ(got, frames);

    ASSERT_EQ(pc.send("single", 1.0), 6u);
    ASSERT_TRUE(worker.recv(m));
    EXPECT_EQ(m.to_string(), "single");
    EXPECT_FALSE(m.more());
}

TEST_F(ParentContextTest, DroppingTheChannelEndsItsProcess) {
    pid_t pid;
    {
        ParentContext pc(ctx_, password_, {"sleep", "30"}, env());
        pid = pc.proc().pid();
        EXPECT_TRUE(process_alive(pid));
    }
    EXPECT_FALSE(process_alive(pid));
}

}  // namespace
}  // namespace korvel
