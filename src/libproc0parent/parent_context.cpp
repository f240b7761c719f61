#include "libproc0parent/parent_context.hpp"

#include <random>

#include "libcommon/errors.hpp"

namespace korvel {
namespace {

int draw_port(int start, int stop) {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<int>(start, stop - 1)(rng);
}

}  // namespace

ParentContext::ParentContext(zmq::context_t& context, const std::string& password,
                             std::vector<std::string> cmd, std::map<std::string, std::string> env,
                             const PortRange& ports)
    : zsocket_(context, zmq::socket_type::pair), cmd_(std::move(cmd)), env_(std::move(env)) {
    zsocket_.set(zmq::sockopt::linger, 0);
    zsocket_.set(zmq::sockopt::plain_server, 1);
    for (int i = 0; i < ports.tries && tcpport_ == 0; ++i) {
        int port = draw_port(ports.start, ports.stop);
        try {
            zsocket_.bind("tcp://127.0.0.1:" + std::to_string(port));
            tcpport_ = port;
        } catch (const zmq::error_t&) {
            // Taken or refused: draw again.
        }
    }
    if (tcpport_ == 0)
        throw OSError("Cannot bind a worker channel on 127.0.0.1 in " + std::to_string(ports.tries) +
                      " tries");
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(tcpport_);
    env_["KWS_0MQ_SOCKET"] = endpoint_;
    env_["KWS_0MQ_UUID"] = password;
    proc_ = ChildProcess::spawn(cmd_, env_);
}

bool ParentContext::wait_ready(short events, double timeout) {
    if (timeout <= 0) return true;
    zmq::pollitem_t item{zsocket_.handle(), 0, events, 0};
    auto ms = std::chrono::milliseconds(static_cast<long>(timeout * 1000));
    while (true) {
        try {
            return zmq::poll(&item, 1, ms) > 0;
        } catch (const zmq::error_t& e) {
            // A signal cut the poll short; the time limit is not worth recomputing for it.
            if (e.num() != EINTR) throw;
        }
    }
}

std::optional<std::string> ParentContext::recv(double timeout) {
    std::lock_guard lk(lock_);
    zmq::message_t msg;
    // A frame that is already there is taken without a poll.
    if (zsocket_.recv(msg, zmq::recv_flags::dontwait)) return msg.to_string();
    if (!wait_ready(ZMQ_POLLIN, timeout)) return std::nullopt;
    if (!zsocket_.recv(msg, zmq::recv_flags::none)) return std::nullopt;
    return msg.to_string();
}

std::optional<std::string> ParentContext::recv_nowait() {
    std::lock_guard lk(lock_);
    zmq::message_t msg;
    if (!zsocket_.recv(msg, zmq::recv_flags::dontwait)) return std::nullopt;
    return msg.to_string();
}

std::optional<std::size_t> ParentContext::send(std::string_view frame, double timeout,
                                               zmq::send_flags flags) {
    std::lock_guard lk(lock_);
    if (!wait_ready(ZMQ_POLLOUT, timeout)) return std::nullopt;
    auto r = zsocket_.send(zmq::buffer(frame.data(), frame.size()), flags);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<std::vector<std::string>> ParentContext::recv_multipart(double timeout) {
    std::lock_guard lk(lock_);
    if (!wait_ready(ZMQ_POLLIN, timeout)) return std::nullopt;
    std::vector<std::string> frames;
    zmq::message_t msg;
    do {
        if (!zsocket_.recv(msg, zmq::recv_flags::none)) return std::nullopt;
        frames.push_back(msg.to_string());
    } while (msg.more());
    return frames;
}

std::optional<std::size_t> ParentContext::send_multipart(const std::vector<std::string>& frames,
                                                         double timeout, zmq::send_flags flags) {
    std::lock_guard lk(lock_);
    if (frames.empty()) return 0;
    auto flags_of = [&](size_t i) {
        return i + 1 < frames.size() ? flags | zmq::send_flags::sndmore : flags;
    };
    // The first frame decides: a socket that takes it takes the rest of the message too.
    auto first = zmq::buffer(frames[0].data(), frames[0].size());
    if (!zsocket_.send(first, flags_of(0) | zmq::send_flags::dontwait)) {
        if (!wait_ready(ZMQ_POLLOUT, timeout)) return std::nullopt;
        if (!zsocket_.send(first, flags_of(0))) return std::nullopt;
    }
    // Once the first frame is in, ZeroMQ takes the rest of the message at once; a refusal now
    // means the peer is gone, and waiting for it would block for ever.
    for (size_t i = 1; i < frames.size(); ++i) {
        if (!zsocket_.send(zmq::buffer(frames[i].data(), frames[i].size()), flags_of(i) | zmq::send_flags::dontwait))
            return std::nullopt;
    }
    return frames.size();
}

}  // namespace korvel
