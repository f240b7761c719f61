/*
 * Runs a ZAP handler on a thread of its own: a REP socket bound on ZAP_ENDPOINT takes each
 * authentication request libzmq makes and answers 200 or 400, with the reason from refusal as the
 * status text. Each reason for a refusal is first recorded in the shared credentials under the
 * request's domain, so that the channel can find it once its monitor reports the failed handshake.
 * A connected pair of inproc PAIR sockets carries the stop signal. stop sends on one end, joins
 * the thread, then closes that end; run closes the other two sockets itself before it returns.
 */
#include "libproc0parent/zap_authenticator.hpp"

#include <cstdio>
#include <vector>

#include "libproc0parent/channel_credentials.hpp"

namespace korvel {
namespace {

// The object's address makes the name unique, so two authenticators on one context do not bind the
// same inproc endpoint.
std::string control_endpoint(const void* self) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "inproc://kws-zap-control-%p", self);
    return buf;
}

}  // namespace

ZapAuthenticator::ZapAuthenticator(zmq::context_t& context, const ChannelCredentials& credentials)
    : credentials_(credentials),
      handler_(context, zmq::socket_type::rep),
      control_in_(context, zmq::socket_type::pair),
      control_out_(context, zmq::socket_type::pair) {
    handler_.set(zmq::sockopt::linger, 0);
    control_in_.set(zmq::sockopt::linger, 0);
    control_out_.set(zmq::sockopt::linger, 0);
    handler_.bind(ZAP_ENDPOINT);
    std::string ctl = control_endpoint(this);
    control_in_.bind(ctl);
    control_out_.connect(ctl);
    // The thread starts last, once every socket that run uses is bound and connected.
    thread_ = std::thread([this] { run(); });
}

ZapAuthenticator::~ZapAuthenticator() { stop(); }

// stopped_ under stop_mu_ makes a second call, such as the destructor's after an explicit stop,
// return at once.
void ZapAuthenticator::stop() {
    std::lock_guard lk(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    control_out_.send(zmq::str_buffer("stop"), zmq::send_flags::none);
    if (thread_.joinable()) thread_.join();
    control_out_.close();
}

std::string ZapAuthenticator::refusal(const std::string& address, const std::string& mechanism,
                                      const std::string& user, const std::string& password) const {
    // Only the loopback address itself: another 127.x address is another party.
    if (address != "127.0.0.1") return "a peer at " + address + " (only 127.0.0.1 is admitted)";
    if (mechanism != "PLAIN") return "the " + mechanism + " mechanism (only PLAIN is admitted)";
    if (credentials_.cleared()) return "the server is shutting down and admits no worker any more";
    if (!credentials_.admit(user, password)) return "wrong user name or password";
    return {};
}

void ZapAuthenticator::run() {
    zmq::pollitem_t items[] = {{handler_.handle(), 0, ZMQ_POLLIN, 0},
                               {control_in_.handle(), 0, ZMQ_POLLIN, 0}};
    std::vector<std::string> req;
    while (true) {
        try {
            // A timeout of -1 waits without limit: only a control message or a poll error other
            // than EINTR ends the loop.
            zmq::poll(items, 2, std::chrono::milliseconds(-1));
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            break;
        }
        if (items[1].revents & ZMQ_POLLIN) break;
        if (!(items[0].revents & ZMQ_POLLIN)) continue;

        req.clear();
        try {
            zmq::message_t part;
            do {
                // A receive that finds nothing leaves req short, and a short request is answered
                // as malformed below.
                if (!handler_.recv(part, zmq::recv_flags::dontwait)) break;
                req.emplace_back(part.to_string());
            } while (part.more());
        } catch (const zmq::error_t&) {
            continue;
        }
        // Request frames: version, request id, domain, address, routing id, mechanism, then the
        // mechanism's credentials (user and password for PLAIN).
        std::string request_id = req.size() > 1 ? req[1] : std::string();
        // A PLAIN request has eight frames: address at index 3, mechanism at 5, user at 6,
        // password at 7.
        std::string why = req.size() >= 8 && req[0] == "1.0" ? refusal(req[3], req[5], req[6], req[7])
                                                             : "a malformed authentication request";
        bool ok = why.empty();
        // Noted before the answer, so that the channel finds it when its monitor reports the refusal.
        if (!ok && req.size() > 2) credentials_.note_refusal(req[2], why);
        std::string code = ok ? "200" : "400";
        std::string text = ok ? "OK" : why;
        // The user id is returned only for an admitted peer.
        std::string user = ok ? req[6] : std::string();
        try {
            handler_.send(zmq::str_buffer("1.0"), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(request_id), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(code), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(text), zmq::send_flags::sndmore);
            handler_.send(zmq::buffer(user), zmq::send_flags::sndmore);
            handler_.send(zmq::message_t(), zmq::send_flags::none);
        } catch (const zmq::error_t&) {
        }
    }
    handler_.close();
    control_in_.close();
}

}  // namespace korvel
