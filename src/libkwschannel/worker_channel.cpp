#include "libkwschannel/worker_channel.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "libkwsproto/kwsproto.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// As a ZeroMQ socket waits before it connects again.
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr int kStepMs = 100;
// A server that accepted but does not finish the handshake in this time is tried again.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

struct Endpoint {
    std::string host;
    std::string port;
};

Endpoint parse_endpoint(const std::string& endpoint) {
    constexpr std::string_view scheme = "tcp://";
    auto colon = endpoint.rfind(':');
    if (!endpoint.starts_with(scheme) || colon == std::string::npos || colon < scheme.size() ||
        colon + 1 == endpoint.size())
        throw ChannelError("The channel endpoint '" + endpoint + "' is not tcp://<host>:<port>");
    std::string host = endpoint.substr(scheme.size(), colon - scheme.size());
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, endpoint.substr(colon + 1)};
}

bool asked_to_stop(const WorkerChannel::Options& o) { return o.stop && o.stop(); }

// Waits for `events` on `fd` up to `end`, in steps that let `stop` end it; true when ready.
bool wait_for(int fd, short events, Clock::time_point end, const WorkerChannel::Options& o) {
    while (true) {
        if (asked_to_stop(o)) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kStepMs)));
        if (r > 0) return true;
    }
}

// The socket address of a numeric host ("localhost" counts as 127.0.0.1) and a numeric port.
bool numeric_address(const Endpoint& ep, sockaddr_storage& addr, socklen_t& len) {
    char* stop = nullptr;
    errno = 0;
    unsigned long port = std::strtoul(ep.port.c_str(), &stop, 10);
    if (ep.port.empty() || *stop != '\0' || errno != 0 || port > 65535) return false;
    const std::string host = ep.host == "localhost" ? "127.0.0.1" : ep.host;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v6;
        return true;
    }
    return false;
}

// One attempt: connect, then the handshake. Throws ChannelError saying what failed; `refused`
// tells when the server said no (trying again would not change its mind).
ZmtpStream open_once(const std::string& endpoint, const Endpoint& ep, const std::string& password,
                     const WorkerChannel::Options& o, bool& refused) {
    // The server always hands out a numeric loopback address: no resolver is needed, which keeps
    // the workers free of the name service libraries (they are linked statically, to start fast).
    sockaddr_storage addr{};
    socklen_t addrlen = 0;
    if (!numeric_address(ep, addr, addrlen))
        throw ChannelError("Cannot resolve the channel endpoint '" + endpoint +
                           "': the host must be a numeric address or localhost");
    UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw ChannelError(std::string("Cannot make a socket for the channel: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto end = Clock::now() + kHandshakeLimit;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            throw ChannelError("Cannot connect the channel to " + endpoint + ": " + std::strerror(errno));
        if (!wait_for(fd.get(), POLLOUT, end, o))
            throw ChannelError("Cannot connect the channel to " + endpoint + ": no answer");
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            throw ChannelError("Cannot connect the channel to " + endpoint + ": " + std::strerror(err));
    }
    ZmtpStream s = ZmtpStream::client(std::move(fd), o.user, password);
    try {
        while (!s.ready()) {
            if (s.fill()) continue;
            if (!wait_for(s.fd(), POLLIN, end, o))
                throw ChannelError("The server at " + endpoint + " did not finish the channel's handshake");
        }
    } catch (const ChannelError&) {
        refused = s.refused();
        throw;
    }
    return s;
}

}  // namespace

std::optional<ChannelAddress> channel_from_environment(bool scrub) {
    const char* endpoint = std::getenv(CHANNEL_SOCKET_VAR);
    char* password = std::getenv(CHANNEL_PASSWORD_VAR);
    if (!endpoint || !password) return std::nullopt;
    ChannelAddress a{endpoint, password};
    if (scrub) {
        std::memset(password, 'x', a.password.size());
        ::unsetenv(CHANNEL_PASSWORD_VAR);
        ::unsetenv(CHANNEL_SOCKET_VAR);
    }
    return a;
}

WorkerChannel::WorkerChannel(const ChannelAddress& address, Options options) : options_(std::move(options)) {
    Endpoint ep = parse_endpoint(address.endpoint);
    std::string last_problem;
    while (true) {
        if (asked_to_stop(options_))
            throw ChannelError("Stopped before the channel to " + address.endpoint + " was open");
        bool refused = false;
        try {
            stream_.emplace(open_once(address.endpoint, ep, address.password, options_, refused));
            return;
        } catch (const ChannelError& e) {
            if (refused) throw;
            if (options_.warn && e.what() != last_problem)
                options_.warn(std::string(e.what()) + "; trying again");
            last_problem = e.what();
        }
        auto until = Clock::now() + kRetryPause;
        while (Clock::now() < until && !asked_to_stop(options_))
            std::this_thread::sleep_for(kRetryPause / 10);
    }
}

void WorkerChannel::broke(const std::string& reason) {
    if (options_.warn) options_.warn("the channel broke: " + reason);
    stream_.reset();
}

bool WorkerChannel::write(std::span<const ZmtpStream::OutFrame> frames) {
    if (!stream_) return false;
    try {
        if (stream_->write(frames, Clock::time_point::max(), options_.stop)) return true;
        if (stream_->peer_closed()) stream_.reset();
    } catch (const ChannelError& e) {
        broke(e.what());
    }
    return false;
}

bool WorkerChannel::send(std::string_view frame) {
    ZmtpStream::OutFrame f{frame, false};
    return write({&f, 1});
}

bool WorkerChannel::send_message(std::initializer_list<std::string_view> frames) {
    out_.clear();
    for (auto f : frames) out_.push_back({f, true});
    if (!out_.empty()) out_.back().more = false;
    return write(out_);
}

bool WorkerChannel::send_messages(std::initializer_list<std::string_view> messages) {
    out_.clear();
    for (auto m : messages) out_.push_back({m, false});
    return write(out_);
}

std::optional<std::span<const std::string_view>> WorkerChannel::recv(int timeout_ms) {
    if (!stream_) return std::nullopt;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    try {
        while (!stream_->message_buffered()) {
            if (stream_->fill()) continue;
            if (stream_->peer_closed()) {
                stream_.reset();
                return std::nullopt;
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{stream_->fd(), POLLIN, 0};
            // A signal ends the wait: the caller looks at why.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        }
        frames_.clear();
        while (auto f = stream_->next_frame()) {
            frames_.push_back(f->data);
            if (!f->more) break;
        }
    } catch (const ChannelError& e) {
        broke(e.what());
        return std::nullopt;
    }
    return std::span<const std::string_view>(frames_);
}

void WorkerChannel::close(bool flush) {
    if (!stream_) return;
    if (flush) {
        // What is still in the socket (not yet acknowledged by the server) may take a moment.
        auto end = Clock::now() + options_.linger;
        auto pause = std::chrono::microseconds(200);
        int queued = 0;
        while (::ioctl(stream_->fd(), SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < end) {
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
        }
    }
    stream_.reset();
}

std::optional<WorkerChannel> open_worker_channel(std::string_view program, WorkerChannel::Options options) {
    auto say = [program](const std::string& text) {
        std::cerr << program << "[" << ::getpid() << "]: " << text << std::endl;
    };
    auto address = channel_from_environment(true);
    if (!address) {
        say(std::string(CHANNEL_SOCKET_VAR) + " and " + CHANNEL_PASSWORD_VAR +
            " must be set: this program is started by the server");
        return std::nullopt;
    }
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
        if (!frames || frames->size() != 3 || !is_submit((*frames)[0])) continue;
        int status = call((*frames)[1], (*frames)[2]);
        if (options.one_call || (options.stop_unless_200 && status != 200)) return;
    }
}

}  // namespace korvel
