#include "libproc0parent/parent_context.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "libcommon/errors.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// The monitor's events that the channel acts on.
constexpr int kMonitorEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                               ZMQ_EVENT_DISCONNECTED;
// A drop seen while the worker is ending is its end: it gets this long to be seen ended.
constexpr int kEndAfterDropMs = 100;
// After a connection closed, how long the socket is watched for having lost its peer.
constexpr auto kDropCheck = std::chrono::milliseconds(200);
// A worker's connection that has done its handshake but is not the socket's peer this long after
// is one that the PAIR socket turned away (it came while the old one was still held).
constexpr auto kAttachLimit = std::chrono::milliseconds(50);

int draw_port(int start, int stop) {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<int>(start, stop - 1)(rng);
}

// Milliseconds left until `end` for a poll: at least 1 while time is left, so that a short
// remainder is not spun away; -1 (no limit) for a time-point of max.
int poll_ms(Clock::time_point end) {
    if (end == Clock::time_point::max()) return -1;
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

int shorter(int ms, int cap) { return ms < 0 ? cap : std::min(ms, cap); }

Clock::time_point deadline_after(double timeout) {
    if (timeout <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
}

// zmq_poll that treats an interruption as a wake-up with nothing ready.
void poll_items(zmq::pollitem_t* items, std::size_t n, int ms) {
    if (zmq_poll(items, static_cast<int>(n), ms) < 0 && zmq_errno() != EINTR)
        throw OSError(std::string("zmq_poll failed: ") + zmq_strerror(zmq_errno()));
}

std::string protocol_error_text(std::uint32_t code) {
    switch (code) {
        case ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH:
            return "the peer's security mechanism is not PLAIN as a client";
        case ZMQ_PROTOCOL_ERROR_ZMTP_INVALID_METADATA:
            return "the peer's socket type does not go with PAIR, or its metadata is malformed";
        case ZMQ_PROTOCOL_ERROR_ZMTP_UNEXPECTED_COMMAND:
            return "the peer sent a command out of turn";
        case ZMQ_PROTOCOL_ERROR_ZMTP_INVALID_SEQUENCE:
            return "the peer's handshake went out of order";
        case ZMQ_PROTOCOL_ERROR_ZMTP_MALFORMED_COMMAND_HELLO:
            return "the peer's HELLO is malformed";
        case ZMQ_PROTOCOL_ERROR_ZMTP_MALFORMED_COMMAND_INITIATE:
            return "the peer's INITIATE is malformed";
        case ZMQ_PROTOCOL_ERROR_ZMTP_UNSPECIFIED:
            return "the peer does not speak ZMTP 3 (or broke it)";
        default:
            break;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "protocol error 0x%08x", code);
    return buf;
}

std::string next_channel_name() {
    static std::atomic<std::uint64_t> counter{0};
    return "kws-channel-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

ParentContext::ParentContext(std::shared_ptr<const ChannelCredentials> credentials,
                             std::vector<std::string> cmd, std::map<std::string, std::string> env,
                             const PortRange& ports, std::int64_t max_message)
    : credentials_(std::move(credentials)),
      max_message_(max_message),
      domain_(next_channel_name()),
      zsocket_(credentials_->context(), zmq::socket_type::pair),
      monitor_(credentials_->context(), zmq::socket_type::pair),
      cmd_(std::move(cmd)),
      env_(std::move(env)) {
    zsocket_.set(zmq::sockopt::linger, 0);
    zsocket_.set(zmq::sockopt::plain_server, 1);
    zsocket_.set(zmq::sockopt::zap_domain, domain_);
    zsocket_.set(zmq::sockopt::maxmsgsize, max_message_ < 0 ? -1 : max_message_);
    const std::string monitor_ep = "inproc://" + domain_ + "-monitor";
    if (zmq_socket_monitor(zsocket_.handle(), monitor_ep.c_str(), kMonitorEvents) != 0)
        throw OSError(std::string("Cannot monitor the worker channel: ") + zmq_strerror(zmq_errno()));
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.connect(monitor_ep);
    // A pipe whose reader has not yet found it empty takes messages without a signal: one read
    // that finds nothing makes the monitor's descriptor tell of every event from now on.
    read_monitor();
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
    env_[CHANNEL_SOCKET_VAR] = endpoint_;
    env_[CHANNEL_PASSWORD_VAR] = credentials_->password();
    monitor_fd_ = monitor_.get(zmq::sockopt::fd);
    socket_fd_ = zsocket_.get(zmq::sockopt::fd);
    proc_ = ChildProcess::spawn(cmd_, env_);
}

ParentContext::~ParentContext() { zmq_socket_monitor(zsocket_.handle(), nullptr, 0); }

void ParentContext::notice(const std::string& text) {
    if (!notice_) return;
    // A peer refused for good tries again every 100 ms: each reason is told once, then only
    // every hundredth time.
    std::uint64_t n = ++told_[text];
    if (n != 1 && n % 100 != 0) return;
    try {
        notice_("Worker channel " + endpoint_.substr(6) + ": " + text +
                (n == 1 ? std::string() : " (" + std::to_string(n) + " times)"));
    } catch (...) {
    }
}

void ParentContext::read_monitor() {
    zmq::message_t event, address;
    while (monitor_.recv(event, zmq::recv_flags::dontwait)) {
        // The event's id and value, then (a frame of its own) the endpoint.
        if (event.more()) (void)monitor_.recv(address, zmq::recv_flags::dontwait);
        if (event.size() < 6) continue;
        std::uint16_t id;
        std::uint32_t value;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        switch (id) {
            case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
                ++connections_;
                if (!attach_pending_) attach_end_ = Clock::now() + kAttachLimit;
                attach_pending_ = true;
                break;
            case ZMQ_EVENT_DISCONNECTED:
                // Some connection closed (the worker's, or a stray one that never got in): the
                // wait looks at whether the socket still has its peer.
                if (awaiting_answer_ && !disconnect_seen_) {
                    disconnect_seen_ = true;
                    disconnect_check_end_ = Clock::now() + kDropCheck;
                }
                break;
            case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH: {
                std::string why = credentials_->take_refusal(domain_);
                if (why.empty()) why = "refused by the authentication handler";
                notice("refused a worker's handshake: " + why + " (ZAP status " + std::to_string(value) +
                       ")");
                refused_ = why;
                break;
            }
            case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
                notice("refused a handshake: " + protocol_error_text(value));
                break;
            case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
                notice(std::string("a handshake failed: ") + std::strerror(static_cast<int>(value)));
                break;
            default:
                break;
        }
    }
}

void ParentContext::check_attach() {
    if (!attach_pending_) return;
    if (zsocket_.get(zmq::sockopt::events) & (ZMQ_POLLIN | ZMQ_POLLOUT)) {
        attach_pending_ = false;
        return;
    }
    if (Clock::now() < attach_end_) return;
    attach_pending_ = false;
    // A bound PAIR socket that still held a worker's old connection when its new one came has
    // turned the new one away for good, without closing it. Listening again closes every
    // connection accepted so far; libzmq at the worker's end connects again by itself.
    notice("a worker's new connection was turned away while the old one was let go of: listening again");
    zsocket_.unbind(endpoint_);
    for (int i = 0;; ++i) {
        try {
            zsocket_.bind(endpoint_);
            return;
        } catch (const zmq::error_t&) {
            // The old listener closes in the I/O thread: until then the port is still taken.
            if (i == 200) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void ParentContext::tend() {
    std::unique_lock lk(lock_, std::try_to_lock);
    if (!lk.owns_lock()) return;
    // Asking for the events is what makes libzmq hand the socket what its I/O thread queued.
    (void)zsocket_.get(zmq::sockopt::events);
    read_monitor();
    check_attach();
}

bool ParentContext::has_peer() {
    std::lock_guard lk(lock_);
    return zsocket_.get(zmq::sockopt::events) & (ZMQ_POLLIN | ZMQ_POLLOUT);
}

bool ParentContext::try_recv() { return zsocket_.recv(msg_, zmq::recv_flags::dontwait).has_value(); }

bool ParentContext::take_rest(std::string& out) {
    // The frames of one message come together: the rest is there once the first is.
    bool fits = true;
    while (msg_.more()) {
        if (!zsocket_.recv(msg_, zmq::recv_flags::dontwait)) break;
        if (max_message_ >= 0 && out.size() + msg_.size() > static_cast<std::size_t>(max_message_))
            fits = false;
        if (fits) out.append(static_cast<const char*>(msg_.data()), msg_.size());
    }
    return fits;
}

std::optional<std::string> ParentContext::recv(double timeout) {
    std::lock_guard lk(lock_);
    auto end = deadline_after(timeout);
    while (true) {
        if (try_recv()) return msg_.to_string();
        read_monitor();
        int ms = poll_ms(end);
        if (ms == 0) return std::nullopt;
        zmq::pollitem_t items[] = {{zsocket_.handle(), 0, ZMQ_POLLIN, 0},
                                   {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
        poll_items(items, 2, ms);
    }
}

std::optional<std::string> ParentContext::recv_nowait() {
    std::lock_guard lk(lock_);
    if (!try_recv()) return std::nullopt;
    return msg_.to_string();
}

std::optional<std::vector<std::string>> ParentContext::recv_multipart(double timeout) {
    auto first = recv(timeout);
    if (!first) return std::nullopt;
    std::lock_guard lk(lock_);
    std::vector<std::string> frames;
    frames.push_back(std::move(*first));
    while (msg_.more()) {
        if (!zsocket_.recv(msg_, zmq::recv_flags::dontwait)) break;
        frames.push_back(msg_.to_string());
    }
    return frames;
}

ParentContext::Watched ParentContext::recv_watching(double timeout, bool whole, bool stop_on_refusal) {
    std::lock_guard lk(lock_);
    auto end = deadline_after(timeout);
    const int pidfd = proc_.pidfd();
    // Whether the monitor may hold events: read once as the call begins and then whenever its
    // descriptor says so or a wait ran out, not on every turn (each look costs libzmq a system
    // call or two). Its descriptor is no level: a zmq_poll elsewhere (the output wait) may have
    // taken the signal of an event that nobody read yet.
    bool monitor_news = true;
    while (true) {
        // What the monitor, the connection and the process say comes first; the receive comes
        // last before the wait, so that nothing the socket was handed since goes unread (only a
        // receive that finds nothing leaves its descriptor to signal the next message).
        if (monitor_news) {
            read_monitor();
            monitor_news = false;
        }
        check_attach();
        bool ended = proc_.exited() || (pidfd < 0 && !proc_.running());
        bool dropped = false;
        if (disconnect_seen_) {
            // The worker's connection is gone when the socket has no peer left to read from or
            // write to (a stray connection's end leaves it as it was).
            int events = zsocket_.get(zmq::sockopt::events);
            // Input, if any, is taken by the receive below.
            if (!(events & (ZMQ_POLLIN | ZMQ_POLLOUT))) {
                dropped = true;
                disconnect_seen_ = false;
            } else if (!(events & ZMQ_POLLIN) && Clock::now() >= disconnect_check_end_) {
                disconnect_seen_ = false;
            }
        }
        if (dropped && !ended) {
            // A worker that ends closes its connection first: give its end the moment it takes to
            // show, so that a crash is reported as one.
            if (pidfd >= 0) {
                pollfd p{pidfd, POLLIN, 0};
                (void)::poll(&p, 1, kEndAfterDropMs);
            }
            ended = !proc_.running();
        }
        if (try_recv()) {
            std::string_view frame(static_cast<const char*>(msg_.data()), msg_.size());
            if (!whole || !msg_.more()) return {frame, msg_.more()};
            joined_.assign(frame);
            if (!take_rest(joined_))
                return {.too_large = "a message of several frames holds more than " +
                                     std::to_string(max_message_) + " bytes in all"};
            return {std::string_view(joined_), false};
        }
        if (stop_on_refusal && refused_) {
            Watched w;
            w.refused = std::move(refused_);
            refused_.reset();
            return w;
        }
        if (ended) {
            // Once the worker is gone and libzmq has let go of its connection (no input, no room
            // for output), nothing more can come.
            int events = zsocket_.get(zmq::sockopt::events);
            if (events & ZMQ_POLLIN) continue;
            if (!(events & ZMQ_POLLOUT)) return {.process_ended = true};
        } else if (dropped) {
            awaiting_answer_ = false;
            return {.dropped = true};
        }
        int ms = poll_ms(end);
        if (ms == 0) return {.process_ended = ended};
        // Without a pidfd the process is looked at every 100 ms; a worker that has ended but whose
        // connection libzmq has not let go of yet is looked at in short steps.
        if (pidfd < 0 && !ended) ms = shorter(ms, 100);
        if (ended || disconnect_seen_ || attach_pending_) ms = shorter(ms, 10);
        // The socket's and the monitor's descriptors (ZMQ_FD) and the pidfd in one plain poll.
        pollfd fds[] = {{socket_fd_, POLLIN, 0}, {monitor_fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
        nfds_t n = !ended && pidfd >= 0 ? 3 : 2;
        int ready = ::poll(fds, n, ms);
        if (ready < 0) {
            if (errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
            monitor_news = true;
            continue;
        }
        if (ready == 0 || fds[1].revents) monitor_news = true;
        if (n == 3 && fds[2].revents) proc_.running();  // reaps it
    }
}

bool ParentContext::wait_for_output(double timeout) {
    auto end = deadline_after(timeout);
    while (true) {
        if (zsocket_.get(zmq::sockopt::events) & ZMQ_POLLOUT) return true;
        read_monitor();
        check_attach();
        int ms = poll_ms(end);
        if (ms == 0) return false;
        if (attach_pending_) ms = shorter(ms, 10);
        zmq::pollitem_t items[] = {{zsocket_.handle(), 0, ZMQ_POLLOUT, 0},
                                   {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
        poll_items(items, 2, ms);
    }
}

template <class Frames>
std::optional<std::size_t> ParentContext::send_frames(const Frames& frames, double timeout) {
    std::size_t n = frames.size();
    if (n == 0) return 0;
    auto flags_of = [&](std::size_t i) {
        return i + 1 < n ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
    };
    auto it = frames.begin();
    // The first frame decides: a socket that takes it takes the rest of the message too.
    std::string_view f0 = *it;
    auto end = deadline_after(timeout);
    while (!zsocket_.send(zmq::buffer(f0.data(), f0.size()), flags_of(0))) {
        double left = timeout <= 0 ? 0 : std::chrono::duration<double>(end - Clock::now()).count();
        if (timeout > 0 && left <= 0) return std::nullopt;
        if (!wait_for_output(timeout <= 0 ? 0 : std::max(left, 1e-3))) return std::nullopt;
    }
    // From now on a drop of the worker's connection ends the wait for the answer.
    awaiting_answer_ = true;
    disconnect_seen_ = false;
    // Once the first frame is in, libzmq takes the rest of the message at once; a refusal now
    // means the peer is gone, and waiting for it would block for ever.
    std::size_t i = 1;
    for (++it; it != frames.end(); ++it, ++i) {
        std::string_view f = *it;
        if (!zsocket_.send(zmq::buffer(f.data(), f.size()), flags_of(i))) return std::nullopt;
    }
    return n;
}

std::optional<std::size_t> ParentContext::send(std::string_view frame, double timeout, SendFlags flags) {
    std::lock_guard lk(lock_);
    if (flags == SendFlags::more) {
        // A frame of a message that the next send goes on with.
        while (!zsocket_.send(zmq::buffer(frame.data(), frame.size()),
                              zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
            if (!wait_for_output(timeout)) return std::nullopt;
        }
        return frame.size();
    }
    std::string_view one[] = {frame};
    auto r = send_frames(std::span<const std::string_view>(one), timeout);
    return r ? std::optional<std::size_t>(frame.size()) : std::nullopt;
}

std::optional<std::size_t> ParentContext::send_multipart(const std::vector<std::string>& frames,
                                                         double timeout) {
    std::lock_guard lk(lock_);
    return send_frames(frames, timeout);
}

std::optional<std::size_t> ParentContext::send_multipart(std::initializer_list<std::string_view> frames,
                                                         double timeout) {
    std::lock_guard lk(lock_);
    return send_frames(frames, timeout);
}

}  // namespace korvel
