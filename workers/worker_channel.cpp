/*
 * Implements the worker's end of a PAIR channel that logs in with PLAIN, using an endpoint and
 * password taken from the environment. The constructor connects, then blocks on a socket monitor
 * until the handshake succeeds, fails for good, or the stop callback fires. Sends retry in 100 ms
 * steps while the socket refuses them, so stop is still asked. recv waits on the socket's
 * descriptor with a plain poll, gathers every frame of one message into State::parts, and hands
 * out views of them through frames_. Once close drops State, sends return false and recv returns
 * none; serve_calls loops over recv and passes three-frame submit messages to its callback.
 */
#include "worker_channel.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <zmq.hpp>

#include "libkwsproto/kwsproto.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Length of one wait slice; stop is asked between slices, so a stop request takes effect within
// about this many milliseconds.
constexpr int kStepMs = 100;

bool asked_to_stop(const WorkerChannel::Options& o) { return o.stop && o.stop(); }

// The object's address goes into the name, so two channels alive at the same time get different
// monitor endpoints.
std::string monitor_endpoint(const void* self) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "inproc://kws-worker-monitor-%p", self);
    return buf;
}

}  // namespace

// Kept behind a pointer, so a moved-from or closed channel has no State; parts must outlive the
// views recv hands out.
struct WorkerChannel::State {
    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::pair};
    std::vector<zmq::message_t> parts;
    int fd = -1;  // the socket's ZMQ_FD: readable when libzmq has news for it
};

std::optional<ChannelAddress> channel_from_environment(bool scrub) {
    const char* endpoint = std::getenv(CHANNEL_SOCKET_VAR);
    char* password = std::getenv(CHANNEL_PASSWORD_VAR);
    if (!endpoint || !password) return std::nullopt;
    ChannelAddress a{endpoint, password};
    // The password is copied into `a` first; the memset then overwrites the bytes getenv returned,
    // the environment's own storage, before both variables are removed.
    if (scrub) {
        std::memset(password, 'x', a.password.size());
        ::unsetenv(CHANNEL_PASSWORD_VAR);
        ::unsetenv(CHANNEL_SOCKET_VAR);
    }
    return a;
}

WorkerChannel::WorkerChannel(const ChannelAddress& address, Options options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {
    zmq::socket_t& s = state_->socket;
    // With linger 0, a throwing constructor or the destructor does not wait for undelivered
    // messages; only close(true) raises it.
    s.set(zmq::sockopt::linger, 0);
    s.set(zmq::sockopt::plain_username, options_.user);
    s.set(zmq::sockopt::plain_password, address.password);
    // Until the handshake is done, the monitor says how each attempt went.
    const std::string monitor_ep = monitor_endpoint(this);
    // The monitor starts before connect, so the events of the first attempt are already reported.
    zmq_socket_monitor(s.handle(), monitor_ep.c_str(),
                       ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                           ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                           ZMQ_EVENT_CONNECT_RETRIED);
    zmq::socket_t monitor(state_->context, zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(monitor_ep);
    // Turns the monitor off on every way out of the constructor, return or throw.
    struct StopMonitor {
        zmq::socket_t& s;
        ~StopMonitor() { zmq_socket_monitor(s.handle(), nullptr, 0); }
    } stop_monitor{s};
    // Read once here for recv's plain poll of the descriptor.
    state_->fd = s.get(zmq::sockopt::fd);
    try {
        s.connect(address.endpoint);
    } catch (const zmq::error_t& e) {
        throw ChannelError("Cannot connect the channel to '" + address.endpoint + "': " + e.what());
    }
    std::string last_problem;
    // Repeated retries with the same problem warn only once; a new problem warns again and becomes
    // the one remembered.
    auto warn_once = [&](const std::string& problem) {
        if (options_.warn && problem != last_problem) options_.warn(problem + "; trying again");
        last_problem = problem;
    };
    while (true) {
        if (asked_to_stop(options_))
            throw ChannelError("Stopped before the channel to " + address.endpoint + " was open");
        zmq::pollitem_t item{monitor.handle(), 0, ZMQ_POLLIN, 0};
        // A timeout or poll error goes back round to ask stop again.
        if (zmq_poll(&item, 1, kStepMs) <= 0) continue;
        zmq::message_t event, where;
        if (!monitor.recv(event, zmq::recv_flags::dontwait)) continue;
        // The second frame is read only to take it off the monitor socket.
        if (event.more()) (void)monitor.recv(where, zmq::recv_flags::dontwait);
        // An event frame starts with a 2-byte event id and a 4-byte value (2 + 4 = 6); shorter
        // frames are skipped.
        if (event.size() < 6) continue;
        std::uint16_t id;
        std::uint32_t value;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        switch (id) {
            case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
                return;
            case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
                throw ChannelError("The server at " + address.endpoint + " refused the credentials (status " +
                                   std::to_string(value) + ")");
            case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
                throw ChannelError("The server at " + address.endpoint +
                                   " refused the handshake (protocol error " + std::to_string(value) + ")");
            case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
                // Here the value is an errno; this failure is not final, so the loop waits for
                // libzmq's next attempt.
                warn_once("the channel's handshake with " + address.endpoint +
                          " failed: " + std::strerror(static_cast<int>(value)));
                break;
            case ZMQ_EVENT_CONNECT_RETRIED:
                warn_once("cannot connect the channel to " + address.endpoint);
                break;
            default:
                break;
        }
    }
}

WorkerChannel::WorkerChannel(WorkerChannel&&) noexcept = default;
WorkerChannel& WorkerChannel::operator=(WorkerChannel&&) noexcept = default;
WorkerChannel::~WorkerChannel() = default;

// With one_message, each frame but the last carries sndmore: three frames go out as more, more,
// none. Otherwise each frame is a message of its own. Returns false when stopped, closed or on a
// libzmq error.
bool WorkerChannel::send_frames(std::span<const std::string_view> frames, bool one_message) {
    if (!state_) return false;
    zmq::socket_t& s = state_->socket;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto flags = zmq::send_flags::dontwait;
        if (one_message && i + 1 < frames.size()) flags = flags | zmq::send_flags::sndmore;
        try {
            // A PAIR socket takes nothing while the server is not connected: wait in steps, so
            // that the worker can still stop.
            while (!s.send(zmq::buffer(frames[i].data(), frames[i].size()), flags)) {
                if (asked_to_stop(options_)) return false;
                zmq::pollitem_t item{s.handle(), 0, ZMQ_POLLOUT, 0};
                zmq_poll(&item, 1, kStepMs);
            }
        } catch (const zmq::error_t&) {
            return false;
        }
    }
    return true;
}

// A span of one frame, sent on its own.
bool WorkerChannel::send(std::string_view frame) { return send_frames({&frame, 1}, false); }

bool WorkerChannel::send_message(std::initializer_list<std::string_view> frames) {
    return send_frames({frames.begin(), frames.size()}, true);
}

bool WorkerChannel::send_messages(std::initializer_list<std::string_view> messages) {
    return send_frames({messages.begin(), messages.size()}, false);
}

std::optional<std::span<const std::string_view>> WorkerChannel::recv(int timeout_ms) {
    if (!state_) return std::nullopt;
    zmq::socket_t& s = state_->socket;
    auto& parts = state_->parts;
    try {
        // A message already queued is taken without a poll. A receive that finds nothing has
        // handled what libzmq had queued for the socket, so its descriptor is readable again
        // only once something new comes: a plain poll of it then waits for the next message
        // (zmq_poll would ask for the socket's events twice on each side of its wait).
        parts.resize(1);
        // The deadline is fixed once; a negative timeout_ms later means wait without limit (ms
        // stays -1).
        const auto end = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        while (!s.recv(parts[0], zmq::recv_flags::dontwait)) {
            int ms = -1;
            if (timeout_ms >= 0) {
                // Rounding up keeps a partial millisecond from becoming 0: with 0.4 ms left, poll
                // waits 1 ms instead of returning at once.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
                if (left <= 0) return std::nullopt;
                ms = static_cast<int>(left);
            }
            pollfd p{state_->fd, POLLIN, 0};
            // A signal ends the wait: the caller looks at why.
            if (::poll(&p, 1, ms) < 0) return std::nullopt;
        }
        // libzmq delivers a multipart message whole, so these blocking receives find the remaining
        // parts already queued.
        while (parts.back().more()) {
            parts.emplace_back();
            if (!s.recv(parts.back(), zmq::recv_flags::none)) return std::nullopt;
        }
    } catch (const zmq::error_t&) {
        return std::nullopt;
    }
    // Rebuilt on each call; the views point into parts, which the next recv resizes and
    // overwrites.
    frames_.clear();
    for (const auto& p : parts) frames_.emplace_back(static_cast<const char*>(p.data()), p.size());
    return std::span<const std::string_view>(frames_);
}

void WorkerChannel::close(bool flush) {
    if (!state_) return;
    // Gives libzmq up to options_.linger to deliver what is queued.
    if (flush) state_->socket.set(zmq::sockopt::linger, static_cast<int>(options_.linger.count()));
    state_->socket.close();
    // Ending the context waits (up to the linger time) for what was sent to leave.
    state_->context.close();
    // From here closed() is true and every other method does nothing.
    state_.reset();
}

std::optional<WorkerChannel> open_worker_channel(std::string_view program, WorkerChannel::Options options) {
    auto say = [program](const std::string& text) {
        std::cerr << program << "[" << ::getpid() << "]: " << text << std::endl;
    };
    // The environment is scrubbed before anything else runs.
    auto address = channel_from_environment(true);
    if (!address) {
        say(std::string(CHANNEL_SOCKET_VAR) + " and " + CHANNEL_PASSWORD_VAR +
            " must be set: this program is started by the server");
        return std::nullopt;
    }
    // Without a warn callback, retry problems go to standard error with the same prefix.
    if (!options.warn) options.warn = say;
    try {
        return WorkerChannel(*address, std::move(options));
    } catch (const ChannelError& e) {
        say(std::string("cannot open the channel: ") + e.what());
        return std::nullopt;
    }
}

void serve_calls(WorkerChannel& channel, const ServeOptions& options,
                 const std::function<int(std::string_view payload, std::string_view body)>& call) {
    while (!channel.closed() && !(options.stop && options.stop())) {
        auto frames = channel.recv(options.poll_ms);
        // Only a three-frame message whose first frame is the submit word reaches call; timeouts
        // and other messages are skipped.
        if (!frames || frames->size() != 3 || !is_submit((*frames)[0])) continue;
        int status = call((*frames)[1], (*frames)[2]);
        // Ends after the first call with one_call, or after any status other than 200 with
        // stop_unless_200.
        if (options.one_call || (options.stop_unless_200 && status != 200)) return;
    }
}

}  // namespace korvel
