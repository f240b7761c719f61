#include "support/zap_authenticator.hpp"

#include <cstdio>
#include <vector>

namespace korvel {
namespace {

// Compares without an early exit, so the time taken does not tell how much of a guess matched.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
    return diff == 0;
}

std::string control_endpoint(const void* self) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "inproc://kws-zap-control-%p", self);
    return buf;
}

}  // namespace

ZapAuthenticator::ZapAuthenticator(zmq::context_t& context, const std::string& password)
    : handler_(context, zmq::socket_type::rep),
      control_in_(context, zmq::socket_type::pair),
      control_out_(context, zmq::socket_type::pair) {
    creds_[std::string(CHANNEL_USER)] = password;
    handler_.set(zmq::sockopt::linger, 0);
    control_in_.set(zmq::sockopt::linger, 0);
    control_out_.set(zmq::sockopt::linger, 0);
    handler_.bind(ZAP_ENDPOINT);
    std::string ctl = control_endpoint(this);
    control_in_.bind(ctl);
    control_out_.connect(ctl);
    thread_ = std::thread([this] { run(); });
}

ZapAuthenticator::~ZapAuthenticator() { stop(); }

void ZapAuthenticator::clear_credentials() {
    std::lock_guard lk(creds_mu_);
    creds_.clear();
}

void ZapAuthenticator::stop() {
    std::lock_guard lk(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    control_out_.send(zmq::str_buffer("stop"), zmq::send_flags::none);
    if (thread_.joinable()) thread_.join();
    control_out_.close();
}

bool ZapAuthenticator::admit(const std::string& address, const std::string& mechanism,
                             const std::string& user, const std::string& password) {
    if (address != "127.0.0.1" || mechanism != "PLAIN") return false;
    std::lock_guard lk(creds_mu_);
    auto it = creds_.find(user);
    return it != creds_.end() && same_secret(password, it->second);
}

void ZapAuthenticator::run() {
    zmq::pollitem_t items[] = {{handler_.handle(), 0, ZMQ_POLLIN, 0},
                               {control_in_.handle(), 0, ZMQ_POLLIN, 0}};
    while (true) {
        try {
            zmq::poll(items, 2, std::chrono::milliseconds(-1));
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            break;
        }
        if (items[1].revents & ZMQ_POLLIN) break;
        if (!(items[0].revents & ZMQ_POLLIN)) continue;

        std::vector<std::string> req;
        try {
            zmq::message_t part;
            do {
                if (!handler_.recv(part, zmq::recv_flags::dontwait)) break;
                req.emplace_back(part.to_string());
            } while (part.more());
        } catch (const zmq::error_t&) {
            continue;
        }
        // Request frames: version, request id, domain, address, routing id, mechanism, then the
        // mechanism's credentials (user and password for PLAIN).
        std::string request_id = req.size() > 1 ? req[1] : std::string();
        bool ok = req.size() >= 8 && req[0] == "1.0" && admit(req[3], req[5], req[6], req[7]);
        const char* code = ok ? "200" : "400";
        const char* text = ok ? "OK" : "Access denied";
        std::string user = ok ? req[6] : std::string();
        try {
            handler_.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(request_id), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(std::string(code)), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(std::string(text)), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(user), zmq::send_flags::sndmore);
            handler_.send(zmq::message_t(), zmq::send_flags::none);
        } catch (const zmq::error_t&) {
        }
    }
    handler_.close();
    control_in_.close();
}

}  // namespace korvel
