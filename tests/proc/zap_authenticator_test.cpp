#include "libproc0parent/zap_authenticator.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "libcommon/uuid.hpp"
#include "libproc0parent/channel_credentials.hpp"

namespace korvel {
namespace {

// Clients that try to reach a PLAIN server on the credentials' context; the server's monitor tells
// how each handshake ended, and the handler notes why it refused one under the server's domain.
class ZapTest : public ::testing::Test {
  protected:
    // Whether a client presenting (user, password) from `source` is admitted; a message sent by
    // an admitted client must arrive.
    bool reaches(const std::string& user, const std::string& password, const std::string& source = "") {
        // A server of its own per try: a PAIR socket takes one peer, and a previous one may not
        // have been let go yet.
        zmq::socket_t server(ctx_, zmq::socket_type::pair);
        server.set(zmq::sockopt::linger, 0);
        server.set(zmq::sockopt::plain_server, 1);
        server.set(zmq::sockopt::zap_domain, std::string("zap-test"));
        std::string monitor_ep = "inproc://zap-test-monitor-" + std::to_string(++monitors_);
        zmq_socket_monitor(server.handle(), monitor_ep.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
        zmq::socket_t monitor(ctx_, zmq::socket_type::pair);
        monitor.set(zmq::sockopt::linger, 0);
        monitor.connect(monitor_ep);
        server.bind("tcp://127.0.0.1:*");
        std::string endpoint = server.get(zmq::sockopt::last_endpoint);
        std::string port = endpoint.substr(endpoint.rfind(':') + 1);

        zmq::socket_t client(ctx_, zmq::socket_type::pair);
        client.set(zmq::sockopt::linger, 0);
        client.set(zmq::sockopt::plain_username, user);
        client.set(zmq::sockopt::plain_password, password);
        client.connect(source.empty() ? endpoint : "tcp://" + source + ":0;127.0.0.1:" + port);
        client.send(zmq::str_buffer("hello"), zmq::send_flags::dontwait);

        monitor.set(zmq::sockopt::rcvtimeo, 10000);
        zmq::message_t event, address;
        if (!monitor.recv(event) || !monitor.recv(address)) {
            ADD_FAILURE() << "no handshake event within 10 s";
            return false;
        }
        std::uint16_t id;
        std::memcpy(&id, event.data(), sizeof id);
        zmq_socket_monitor(server.handle(), nullptr, 0);
        last_refusal_ = creds_->take_refusal("zap-test");
        if (id != ZMQ_EVENT_HANDSHAKE_SUCCEEDED) return false;
        server.set(zmq::sockopt::rcvtimeo, 10000);
        zmq::message_t m;
        return server.recv(m) && m.to_string() == "hello";
    }

    std::string password_ = uuid4();
    std::optional<ChannelCredentials> creds_{std::in_place, password_};
    zmq::context_t& ctx_ = creds_->context();
    std::string last_refusal_;
    int monitors_ = 0;
};

TEST_F(ZapTest, AdmitsOnlyTheOneUserWithThePasswordFromLoopback) {
    struct Case {
        const char* what;
        std::string user, password, source;
        bool admitted;
        std::string reason;
    } cases[] = {
        {"wrong password", "zeroro", "not-" + password_, "", false, "wrong user name or password"},
        {"wrong user", "admin", password_, "", false, "wrong user name or password"},
        {"user with another case", "ZERORO", password_, "", false, "wrong user name or password"},
        {"password prefix", "zeroro", password_.substr(0, 35), "", false, "wrong user name or password"},
        {"another loopback address", "zeroro", password_, "127.0.0.2", false,
         "a peer at 127.0.0.2 (only 127.0.0.1 is admitted)"},
        {"right pair", "zeroro", password_, "", true, ""},
        {"right pair from an explicit 127.0.0.1 source", "zeroro", password_, "127.0.0.1", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reaches(c.user, c.password, c.source), c.admitted);
        EXPECT_EQ(last_refusal_, c.reason);
    }
}

TEST_F(ZapTest, EmptiedCredentialsAdmitNoOne) {
    creds_->clear();
    EXPECT_FALSE(reaches("zeroro", password_));
    EXPECT_EQ(last_refusal_, "the server is shutting down and admits no worker any more");
}

TEST_F(ZapTest, TheHandlerEndsPromptlyWithTheCredentials) {
    auto t0 = std::chrono::steady_clock::now();
    creds_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace korvel
