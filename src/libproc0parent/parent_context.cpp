#include "libproc0parent/parent_context.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "libcommon/errors.hpp"

namespace korvel {
namespace {

using Clock = ZmtpStream::Clock;

// A peer that has connected gets this long to finish the handshake before it is dropped and the
// channel listens again: a stray local client cannot hold the worker's place for long.
constexpr auto kHandshakeLimit = std::chrono::seconds(2);
// Without a pidfd, the worker process is looked at this often.
constexpr int kProcessCheckMs = 100;

int draw_port(int start, int stop) {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::uniform_int_distribution<int>(start, stop - 1)(rng);
}

int shorter(int ms, int cap) { return ms < 0 ? cap : std::min(ms, cap); }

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

UniqueFd bind_listener(const PortRange& ports, int& bound) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw OSError(std::string("Cannot make the worker channel's socket: ") + std::strerror(errno));
    int one = 1;
    // As ZeroMQ does: a port whose last connections linger in TIME_WAIT can be bound again.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    for (int i = 0; i < ports.tries; ++i) {
        int port = draw_port(ports.start, ports.stop);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Taken or refused: draw again (a failed bind leaves the socket unbound).
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) continue;
        if (::listen(fd.get(), 8) != 0)
            throw OSError("Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
        bound = port;
        return fd;
    }
    throw OSError("Cannot bind a worker channel on 127.0.0.1 in " + std::to_string(ports.tries) + " tries");
}

}  // namespace

ParentContext::ParentContext(std::shared_ptr<const ChannelCredentials> credentials,
                             std::vector<std::string> cmd, std::map<std::string, std::string> env,
                             const PortRange& ports)
    : credentials_(std::move(credentials)), cmd_(std::move(cmd)), env_(std::move(env)) {
    listener_ = bind_listener(ports, tcpport_);
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(tcpport_);
    env_[CHANNEL_SOCKET_VAR] = endpoint_;
    env_[CHANNEL_PASSWORD_VAR] = credentials_->password();
    proc_ = ChildProcess::spawn(cmd_, env_);
}

void ParentContext::check_usable() const {
    if (!broken_.empty()) throw ChannelError(broken_);
}

void ParentContext::break_channel(const std::string& reason) {
    if (broken_.empty()) broken_ = reason;
    broken_flag_ = true;
    // The worker sees its channel close.
    stream_.reset();
    listener_.reset();
}

bool ParentContext::establish_step() {
    if (!stream_) {
        if (!listener_) return false;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
            if (errno == ECONNABORTED || errno == EPROTO) return true;
            throw OSError(std::string("Cannot accept on the worker channel's socket: ") +
                          std::strerror(errno));
        }
        UniqueFd conn(fd);
        // Only the loopback address itself: another 127.x address is another party.
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return true;
        int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
            stream_.emplace(ZmtpStream::server(
                std::move(conn),
                [creds = credentials_](auto user, auto password) { return creds->admit(user, password); }));
            handshake_end_ = Clock::now() + kHandshakeLimit;
        } catch (const ChannelError&) {
            stream_.reset();
        }
        return true;
    }
    // A handshake on its way. One that fails, or takes too long, is dropped: listen again, as the
    // authentication of a ZeroMQ socket does.
    try {
        if (stream_->fill()) {
            if (stream_->ready()) listener_.reset();
            return true;
        }
        if (Clock::now() < handshake_end_) return false;
    } catch (const ChannelError&) {
    }
    stream_.reset();
    return true;
}

bool ParentContext::drained() const {
    if (stream_) return stream_->ready() && stream_->peer_closed();
    if (!listener_) return true;
    // The worker has ended: whatever connection it made is queued by now.
    pollfd p{listener_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) <= 0;
}

template <class Have>
bool ParentContext::wait_until(Have have, Clock::time_point end, bool* ended) {
    const int pidfd = ended ? proc_.pidfd() : -1;
    while (true) {
        // Take what is there before any wait.
        if (ready()) {
            if (have()) return true;
            if (stream_->fill()) continue;
        } else if (establish_step()) {
            continue;
        }
        bool gone = false;
        if (ended) {
            gone = proc_.exited() || (pidfd < 0 && !proc_.running());
            *ended = gone;
            // Once the worker is gone and its connection closed with nothing left to read,
            // nothing more can come.
            if (gone && drained()) return false;
        }
        int ms = poll_ms(end);
        if (ms == 0) return false;
        pollfd fds[2];
        nfds_t n = 0;
        if (stream_ && !stream_->peer_closed())
            fds[n++] = {stream_->fd(), POLLIN, 0};
        else if (!stream_ && listener_)
            fds[n++] = {listener_.get(), POLLIN, 0};
        if (stream_ && !stream_->ready()) ms = shorter(ms, std::max(1, poll_ms(handshake_end_)));
        int pidx = -1;
        if (ended && !gone) {
            if (pidfd >= 0) {
                pidx = static_cast<int>(n);
                fds[n++] = {pidfd, POLLIN, 0};
            } else {
                ms = shorter(ms, kProcessCheckMs);
            }
        }
        if (poll_fds(fds, n, ms) > 0 && pidx >= 0 && fds[pidx].revents) proc_.running();  // reaps it
    }
}

bool ParentContext::take_frame() {
    auto f = stream_->next_frame();
    if (!f) return false;
    frame_ = *f;
    return true;
}

std::optional<std::string> ParentContext::recv(double timeout) {
    std::lock_guard lk(lock_);
    check_usable();
    try {
        if (!wait_until([this] { return take_frame(); }, deadline_after(timeout), nullptr))
            return std::nullopt;
    } catch (const ChannelError& e) {
        break_channel(e.what());
        throw;
    }
    return std::string(frame_.data);
}

std::optional<std::string> ParentContext::recv_nowait() {
    std::lock_guard lk(lock_);
    check_usable();
    try {
        if (!wait_until([this] { return take_frame(); }, Clock::now(), nullptr)) return std::nullopt;
    } catch (const ChannelError& e) {
        break_channel(e.what());
        throw;
    }
    return std::string(frame_.data);
}

ParentContext::Watched ParentContext::recv_watching(double timeout) {
    std::lock_guard lk(lock_);
    check_usable();
    bool ended = false;
    try {
        if (wait_until([this] { return take_frame(); }, deadline_after(timeout), &ended))
            return {frame_.data, false};
    } catch (const ChannelError& e) {
        break_channel(e.what());
        throw;
    }
    return {std::nullopt, ended};
}

std::optional<std::vector<std::string>> ParentContext::recv_multipart(double timeout) {
    std::lock_guard lk(lock_);
    check_usable();
    std::vector<std::string> frames;
    try {
        // The whole message first, as ZeroMQ delivers it: none of it is taken before.
        if (!wait_until([this] { return stream_->message_buffered(); }, deadline_after(timeout), nullptr))
            return std::nullopt;
        while (take_frame()) {
            frames.emplace_back(frame_.data);
            if (!frame_.more) break;
        }
    } catch (const ChannelError& e) {
        break_channel(e.what());
        throw;
    }
    return frames;
}

std::optional<std::size_t> ParentContext::send_frames(std::span<const ZmtpStream::OutFrame> frames,
                                                      double timeout) {
    if (!broken_.empty()) return std::nullopt;
    auto end = deadline_after(timeout);
    try {
        // Before the worker is in, nothing can be sent: wait for it, as a PAIR socket does.
        if (!wait_until([] { return true; }, end, nullptr)) return std::nullopt;
        if (stream_->write(frames, end)) return frames.size();
        if (stream_->peer_closed()) {
            // No one to send to any more: the wait runs out as it would without a peer, unless
            // the worker's end comes first.
            bool ended = false;
            wait_until([] { return false; }, end, &ended);
        }
        return std::nullopt;
    } catch (const ChannelError& e) {
        break_channel(e.what());
        return std::nullopt;
    }
}

std::optional<std::size_t> ParentContext::send(std::string_view frame, double timeout, SendFlags flags) {
    std::lock_guard lk(lock_);
    ZmtpStream::OutFrame f{frame, flags == SendFlags::more};
    auto r = send_frames({&f, 1}, timeout);
    return r ? std::optional<std::size_t>(frame.size()) : std::nullopt;
}

std::optional<std::size_t> ParentContext::send_multipart(const std::vector<std::string>& frames,
                                                         double timeout) {
    std::lock_guard lk(lock_);
    out_.clear();
    for (const auto& f : frames) out_.push_back({f, true});
    if (out_.empty()) return 0;
    out_.back().more = false;
    return send_frames(out_, timeout);
}

std::optional<std::size_t> ParentContext::send_multipart(std::initializer_list<std::string_view> frames,
                                                         double timeout) {
    std::lock_guard lk(lock_);
    out_.clear();
    for (auto f : frames) out_.push_back({f, true});
    if (out_.empty()) return 0;
    out_.back().more = false;
    return send_frames(out_, timeout);
}

}  // namespace korvel
