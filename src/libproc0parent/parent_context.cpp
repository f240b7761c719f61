#include "libproc0parent/parent_context.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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
    zfd_ = zsocket_.get(zmq::sockopt::fd);
    proc_ = ChildProcess::spawn(cmd_, env_);
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `end` for a poll: at least 1 while time is left, so that a short
// remainder is not spun away; -1 (no limit) for a time-point of max.
int poll_ms(Clock::time_point end) {
    if (end == Clock::time_point::max()) return -1;
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

Clock::time_point deadline_after(double timeout) {
    if (timeout <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
}

// poll(2) that treats an interruption as a wake-up with nothing ready.
int poll_fds(pollfd* fds, nfds_t n, int ms) {
    int r = ::poll(fds, n, ms);
    if (r < 0 && errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
    return r < 0 ? 0 : r;
}

}  // namespace

bool ParentContext::try_recv() {
    // An EAGAIN here has also handed ZeroMQ's pending commands to the socket, which is what makes
    // a poll of its descriptor safe afterwards.
    return zsocket_.recv(msg_, zmq::recv_flags::dontwait).has_value();
}

bool ParentContext::wait_for_input(double timeout) {
    auto end = deadline_after(timeout);
    while (true) {
        if (try_recv()) return true;
        int ms = poll_ms(end);
        if (ms == 0) return false;
        pollfd p{zfd_, POLLIN, 0};
        poll_fds(&p, 1, ms);
    }
}

bool ParentContext::wait_for_output(double timeout) {
    auto end = deadline_after(timeout);
    while (true) {
        if (zsocket_.get(zmq::sockopt::events) & ZMQ_POLLOUT) return true;
        int ms = poll_ms(end);
        if (ms == 0) return false;
        pollfd p{zfd_, POLLIN, 0};
        poll_fds(&p, 1, ms);
    }
}

std::optional<std::string> ParentContext::recv(double timeout) {
    std::lock_guard lk(lock_);
    if (!wait_for_input(timeout)) return std::nullopt;
    return msg_.to_string();
}

std::optional<std::string> ParentContext::recv_nowait() {
    std::lock_guard lk(lock_);
    if (!try_recv()) return std::nullopt;
    return msg_.to_string();
}

ParentContext::Watched ParentContext::recv_watching(double timeout) {
    std::lock_guard lk(lock_);
    auto end = deadline_after(timeout);
    int pidfd = proc_.pidfd();
    while (true) {
        if (try_recv()) return {std::string_view(static_cast<const char*>(msg_.data()), msg_.size()), false};
        bool ended = proc_.exited();
        if (ended || pidfd < 0) {
            ended = ended || !proc_.running();
            // Once the worker is gone and ZeroMQ has closed its connection (the pipe is gone: no
            // input, no room for output), nothing more can come.
            if (ended && !(zsocket_.get(zmq::sockopt::events) & (ZMQ_POLLIN | ZMQ_POLLOUT)))
                return {std::nullopt, true};
        }
        int ms = poll_ms(end);
        if (ms == 0) return {std::nullopt, ended};
        // Without a pidfd the process is looked at every 100 ms.
        if (pidfd < 0 && !ended) ms = ms < 0 ? 100 : std::min(ms, 100);
        pollfd fds[2] = {{zfd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
        nfds_t n = !ended && pidfd >= 0 ? 2 : 1;
        // A worker that has ended but whose connection ZeroMQ has not closed yet: look again in
        // short steps rather than rely on a wake-up.
        if (ended) ms = ms < 0 ? 10 : std::min(ms, 10);
        if (poll_fds(fds, n, ms) > 0 && n == 2 && fds[1].revents) proc_.running();  // reaps it
    }
}

std::optional<std::size_t> ParentContext::send(std::string_view frame, double timeout,
                                               zmq::send_flags flags) {
    std::lock_guard lk(lock_);
    auto buf = zmq::buffer(frame.data(), frame.size());
    if (timeout <= 0 && !(static_cast<int>(flags) & ZMQ_DONTWAIT)) {
        auto r = zsocket_.send(buf, flags);
        return r ? std::optional<std::size_t>(*r) : std::nullopt;
    }
    while (true) {
        if (auto r = zsocket_.send(buf, flags | zmq::send_flags::dontwait)) return *r;
        if (!wait_for_output(timeout)) return std::nullopt;
    }
}

std::optional<std::vector<std::string>> ParentContext::recv_multipart(double timeout) {
    std::lock_guard lk(lock_);
    if (!wait_for_input(timeout)) return std::nullopt;
    std::vector<std::string> frames;
    frames.push_back(msg_.to_string());
    while (msg_.more()) {
        if (!zsocket_.recv(msg_, zmq::recv_flags::none)) return std::nullopt;
        frames.push_back(msg_.to_string());
    }
    return frames;
}

template <class Frames>
std::optional<std::size_t> ParentContext::send_frames(const Frames& frames, double timeout,
                                                      zmq::send_flags flags) {
    std::lock_guard lk(lock_);
    std::size_t n = frames.size();
    if (n == 0) return 0;
    auto it = frames.begin();
    auto flags_of = [&](std::size_t i) { return i + 1 < n ? flags | zmq::send_flags::sndmore : flags; };
    // The first frame decides: a socket that takes it takes the rest of the message too.
    std::string_view f0 = *it;
    auto first = zmq::buffer(f0.data(), f0.size());
    if (timeout <= 0 && !(static_cast<int>(flags) & ZMQ_DONTWAIT)) {
        if (!zsocket_.send(first, flags_of(0))) return std::nullopt;
    } else {
        while (!zsocket_.send(first, flags_of(0) | zmq::send_flags::dontwait)) {
            if (!wait_for_output(timeout)) return std::nullopt;
        }
    }
    // Once the first frame is in, ZeroMQ takes the rest of the message at once; a refusal now
    // means the peer is gone, and waiting for it would block for ever.
    std::size_t i = 1;
    for (++it; it != frames.end(); ++it, ++i) {
        std::string_view f = *it;
        if (!zsocket_.send(zmq::buffer(f.data(), f.size()), flags_of(i) | zmq::send_flags::dontwait))
            return std::nullopt;
    }
    return n;
}

std::optional<std::size_t> ParentContext::send_multipart(const std::vector<std::string>& frames,
                                                         double timeout, zmq::send_flags flags) {
    return send_frames(frames, timeout, flags);
}

std::optional<std::size_t> ParentContext::send_multipart(std::initializer_list<std::string_view> frames,
                                                         double timeout, zmq::send_flags flags) {
    return send_frames(frames, timeout, flags);
}

}  // namespace korvel
