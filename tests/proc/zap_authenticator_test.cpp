#include "libproc0parent/zap_authenticator.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "libcommon/uuid.hpp"

namespace korvel {
namespace {

// A PLAIN server on a loopback port of its own, and clients that try to reach it.
class ZapTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.set(zmq::sockopt::linger, 0);
        server_.set(zmq::sockopt::plain_server, 1);
        server_.bind("tcp://127.0.0.1:*");
        endpoint_ = server_.get(zmq::sockopt::last_endpoint);
        port_ = endpoint_.substr(endpoint_.rfind(':') + 1);
    }

    // Whether a client presenting (user, password) from `source` gets a message through.
    bool reaches(const std::string& user, const std::string& password, const std::string& source = "") {
        zmq::socket_t client(ctx_, zmq::socket_type::pair);
        client.set(zmq::sockopt::linger, 0);
        client.set(zmq::sockopt::plain_username, user);
        client.set(zmq::sockopt::plain_password, password);
        client.connect(source.empty() ? endpoint_ : "tcp://" + source + ":0;127.0.0.1:" + port_);
        client.send(zmq::str_buffer("hello"), zmq::send_flags::dontwait);
        zmq::pollitem_t item{server_.handle(), 0, ZMQ_POLLIN, 0};
        // Refused peers never deliver; admitted ones do within a few milliseconds.
        if (zmq::poll(&item, 1, std::chrono::milliseconds(400)) == 0) return false;
        zmq::message_t m;
        (void)server_.recv(m);
        return m.to_string() == "hello";
    }

    zmq::context_t ctx_;
    std::string password_ = uuid4();
    std::optional<ZapAuthenticator> auth_{std::in_place, ctx_, password_};
    zmq::socket_t server_{ctx_, zmq::socket_type::pair};
    std::string endpoint_, port_;
};

TEST_F(ZapTest, AdmitsOnlyTheOneUserWithThePasswordFromLoopback) {
    struct Case {
        const char* what;
        std::string user, password, source;
        bool admitted;
    } cases[] = {
        {"wrong password", "zeroro", "not-" + password_, "", false},
        {"wrong user", "admin", password_, "", false},
        {"password with another case", "ZERORO", password_, "", false},
        {"password prefix", "zeroro", password_.substr(0, 35), "", false},
        {"another loopback address", "zeroro", password_, "127.0.0.2", false},
        {"right pair", "zeroro", password_, "", true},
        {"right pair from an explicit 127.0.0.1 source", "zeroro", password_, "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reaches(c.user, c.password, c.source), c.admitted);
    }
}

TEST_F(ZapTest, EmptiedCredentialsAdmitNoOne) {
    auth_->clear_credentials();
    EXPECT_FALSE(reaches("zeroro", password_));
}

TEST_F(ZapTest, StopIsPromptAndRepeatable) {
    auto t0 = std::chrono::steady_clock::now();
    auth_->stop();
    auth_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    auth_.reset();
}

}  // namespace
}  // namespace korvel
