#include "libkwschannel/zmtp_stream.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace korvel {
namespace {

using Clock = ZmtpStream::Clock;

constexpr std::size_t kInitialBuffer = 64 * 1024;
// A buffer grown for a large frame goes back to the initial size once it is empty again.
constexpr std::size_t kKeepBuffer = 1024 * 1024;
// Room left for a read beyond what the unread frames need.
constexpr std::size_t kMinRead = 16 * 1024;
// Nothing of the handshake needs more (credentials, a few properties): a peer that has not
// authenticated cannot make the buffer grow.
constexpr std::uint64_t kHandshakeFrameLimit = 64 * 1024;
// Far above any body the server lets through; a size beyond it is a broken or hostile peer.
constexpr std::uint64_t kFrameLimit = std::uint64_t{1} << 30;
constexpr int kStopCheckMs = 100;
constexpr auto kControlWriteLimit = std::chrono::seconds(1);

// A peer's text for an error message: printable ASCII only, and not too long.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (s.size() > 64) out += "...";
    return out;
}

}  // namespace

ZmtpStream::ZmtpStream(UniqueFd fd, bool server)
    : fd_(std::move(fd)), server_(server), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {}

ZmtpStream::ZmtpStream(ZmtpStream&&) noexcept = default;
ZmtpStream& ZmtpStream::operator=(ZmtpStream&&) noexcept = default;
ZmtpStream::~ZmtpStream() = default;

ZmtpStream ZmtpStream::server(UniqueFd fd, Admit admit) {
    ZmtpStream s(std::move(fd), true);
    s.admit_ = std::move(admit);
    auto g = zmtp::greeting(true);
    s.write_control({g.data(), g.size()});
    return s;
}

ZmtpStream ZmtpStream::client(UniqueFd fd, std::string user, std::string password) {
    ZmtpStream s(std::move(fd), false);
    s.user_ = std::move(user);
    s.password_ = std::move(password);
    auto g = zmtp::greeting(false);
    s.write_control({g.data(), g.size()});
    return s;
}

void ZmtpStream::fail(const std::string& reason) {
    if (broken_.empty()) broken_ = reason;
    throw ChannelError(reason);
}

void ZmtpStream::too_large(std::uint64_t size) {
    fail("The channel's peer sent a frame of " + std::to_string(size) +
         " bytes, more than the limit of 1 GiB");
}

void ZmtpStream::check_usable() const {
    if (!broken_.empty()) throw ChannelError(broken_);
}

void ZmtpStream::write_control(std::string_view bytes) {
    auto end = Clock::now() + kControlWriteLimit;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ms = poll_ms(end);
            if (ms == 0) fail("Cannot write to the channel's peer: no room in the socket within 1 s");
            pollfd p{fd_.get(), POLLOUT, 0};
            ::poll(&p, 1, ms);
            continue;
        }
        int err = errno;
        if (err == EPIPE || err == ECONNRESET) peer_closed_ = true;
        fail(std::string("Cannot write to the channel's peer: ") + std::strerror(err));
    }
}

void ZmtpStream::make_room() {
    if (head_ == tail_) {
        head_ = tail_ = 0;
        if (cap_ > kKeepBuffer) {
            buf_.reset(new char[kInitialBuffer]);
            cap_ = kInitialBuffer;
        }
    }
    // How much the unread bytes need together: up to the end of the first incomplete frame (the
    // greeting before the handshake), so that a frame always lies whole in the buffer.
    std::string_view b = buffered();
    std::uint64_t want = 0;
    if (state_ == State::greeting) {
        want = zmtp::kGreetingSize;
    } else {
        std::size_t i = 0;
        while (true) {
            std::optional<zmtp::FrameHead> h;
            try {
                h = zmtp::read_header(b.substr(i));
            } catch (const ChannelError&) {
                break;  // reported by whoever reads the frame
            }
            if (!h) {
                want = i + zmtp::kMaxHeader;
                break;
            }
            std::uint64_t limit = ready() ? kFrameLimit : kHandshakeFrameLimit;
            if (h->size > limit) break;  // refused by whoever reads the frame
            std::uint64_t end = i + h->header_size + h->size;
            if (end > b.size()) {
                want = end;
                break;
            }
            i = static_cast<std::size_t>(end);
        }
    }
    std::size_t unread = tail_ - head_;
    std::size_t need = std::max<std::size_t>(static_cast<std::size_t>(want), unread + kMinRead);
    if (head_ + need <= cap_) return;
    if (need <= cap_) {
        std::memmove(buf_.get(), buf_.get() + head_, unread);
        head_ = 0;
        tail_ = unread;
        return;
    }
    std::size_t ncap = std::max(need, cap_ * 2);
    std::unique_ptr<char[]> nb(new (std::nothrow) char[ncap]);
    if (!nb) fail("No memory for a frame of the channel's peer (" + std::to_string(want) + " bytes)");
    std::memcpy(nb.get(), buf_.get() + head_, unread);
    buf_ = std::move(nb);
    cap_ = ncap;
    head_ = 0;
    tail_ = unread;
}

bool ZmtpStream::fill() {
    check_usable();
    if (peer_closed_) return false;
    make_room();
    ssize_t n;
    do {
        n = ::recv(fd_.get(), buf_.get() + tail_, cap_ - tail_, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        tail_ += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        // An end or a reset: the connection is gone either way; what came before still counts.
        peer_closed_ = true;
    } else {
        return false;
    }
    if (state_ != State::ready) step_handshake();
    return true;
}

void ZmtpStream::step_handshake() {
    try {
        while (state_ != State::ready) {
            if (state_ == State::greeting) {
                if (tail_ - head_ < zmtp::kGreetingSize) break;
                zmtp::check_greeting(buffered().substr(0, zmtp::kGreetingSize));
                head_ += zmtp::kGreetingSize;
                if (server_) {
                    state_ = State::hello;
                } else {
                    write_control(zmtp::command_frame(zmtp::kHello, zmtp::hello_data(user_, password_)));
                    state_ = State::welcome;
                }
                continue;
            }
            auto h = zmtp::read_header(buffered());
            if (!h) break;
            if (!h->command()) fail("The channel's peer sent a message before the handshake was done");
            if (h->size > kHandshakeFrameLimit)
                fail("The channel's peer sent a handshake command of " + std::to_string(h->size) + " bytes");
            if (tail_ - head_ < h->header_size + h->size) break;
            auto body = buffered().substr(h->header_size, static_cast<std::size_t>(h->size));
            head_ += h->header_size + static_cast<std::size_t>(h->size);
            auto cmd = zmtp::read_command(body);
            on_command(cmd.name, cmd.data);
        }
        if (state_ != State::ready && peer_closed_)
            fail("The channel's peer closed the connection during the handshake");
    } catch (const ChannelError& e) {
        if (broken_.empty()) broken_ = e.what();
        throw;
    }
}

void ZmtpStream::on_command(std::string_view name, std::string_view data) {
    if (name == zmtp::kError) {
        refused_ = state_ != State::ready;
        fail("The channel's peer gave up with the ERROR '" + printable(zmtp::read_error(data)) + "'");
    }
    auto expect = [&](std::string_view wanted) {
        if (name != wanted)
            fail("The channel's peer sent " + printable(name) + " where " + std::string(wanted) + " was due");
    };
    auto check_socket_type = [&] {
        auto type = zmtp::metadata_value(data, zmtp::kSocketTypeProperty);
        if (type && *type == zmtp::kSocketType) return;
        std::string what = type ? "is a " + printable(*type) + " socket" : "names no socket type";
        if (server_) {
            try {
                write_control(zmtp::command_frame(zmtp::kError, zmtp::error_data("Invalid socket type")));
            } catch (const ChannelError&) {
            }
        }
        fail("The channel's peer " + what + ", not a PAIR socket");
    };
    switch (state_) {
        case State::hello: {
            expect(zmtp::kHello);
            auto [user, password] = zmtp::read_hello(data);
            if (!admit_ || !admit_(user, password)) {
                try {
                    write_control(zmtp::command_frame(zmtp::kError, zmtp::error_data(zmtp::kRefusedReason)));
                } catch (const ChannelError&) {
                }
                fail("The channel's peer presented credentials that are refused (user '" + printable(user) +
                     "')");
            }
            write_control(zmtp::command_frame(zmtp::kWelcome, ""));
            state_ = State::initiate;
            return;
        }
        case State::initiate:
            expect(zmtp::kInitiate);
            check_socket_type();
            write_control(zmtp::command_frame(
                zmtp::kReady, zmtp::metadata({{zmtp::kSocketTypeProperty, zmtp::kSocketType}})));
            state_ = State::ready;
            return;
        case State::welcome:
            expect(zmtp::kWelcome);
            write_control(zmtp::command_frame(
                zmtp::kInitiate, zmtp::metadata({{zmtp::kSocketTypeProperty, zmtp::kSocketType}})));
            state_ = State::ready_wait;
            return;
        case State::ready_wait:
            expect(zmtp::kReady);
            check_socket_type();
            state_ = State::ready;
            return;
        case State::greeting:
        case State::ready:
            break;
    }
    // Once ready: a PING is answered, anything else that needs nothing (PONG, subscriptions of
    // other socket types) is dropped.
    if (name == zmtp::kPing) write_control(zmtp::command_frame(zmtp::kPong, zmtp::pong_context(data)));
}

std::optional<ZmtpStream::Frame> ZmtpStream::next_frame() {
    check_usable();
    try {
        while (true) {
            auto h = zmtp::read_header(buffered());
            if (!h) return std::nullopt;
            if (h->size > kFrameLimit) too_large(h->size);
            if (tail_ - head_ < h->header_size + h->size) return std::nullopt;
            std::string_view body(buf_.get() + head_ + h->header_size, static_cast<std::size_t>(h->size));
            head_ += h->header_size + static_cast<std::size_t>(h->size);
            if (!h->command()) return Frame{body, h->more()};
            auto cmd = zmtp::read_command(body);
            on_command(cmd.name, cmd.data);
        }
    } catch (const ChannelError& e) {
        if (broken_.empty()) broken_ = e.what();
        throw;
    }
}

bool ZmtpStream::message_buffered() {
    check_usable();
    try {
        // Commands waiting at the front are answered now, also while no message comes.
        while (true) {
            auto h = zmtp::read_header(buffered());
            if (!h || !h->command() || tail_ - head_ < h->header_size + h->size) break;
            auto cmd =
                zmtp::read_command(buffered().substr(h->header_size, static_cast<std::size_t>(h->size)));
            head_ += h->header_size + static_cast<std::size_t>(h->size);
            on_command(cmd.name, cmd.data);
        }
        std::string_view b = buffered();
        std::size_t i = 0;
        while (true) {
            auto h = zmtp::read_header(b.substr(i));
            if (h && h->size > kFrameLimit) too_large(h->size);
            if (!h || b.size() - i < h->header_size + h->size) return false;
            i += h->header_size + static_cast<std::size_t>(h->size);
            if (!h->command() && !h->more()) return true;
        }
    } catch (const ChannelError& e) {
        if (broken_.empty()) broken_ = e.what();
        throw;
    }
}

bool ZmtpStream::write(std::span<const OutFrame> frames, Clock::time_point deadline,
                       const std::function<bool()>& stop) {
    check_usable();
    if (!ready()) throw ChannelError("The channel's handshake is not done");
    if (peer_closed_) return false;
    heads_.resize(frames.size() * zmtp::kMaxHeader);
    iov_.clear();
    std::size_t total = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto* head =
            reinterpret_cast<unsigned char(*)[zmtp::kMaxHeader]>(heads_.data() + i * zmtp::kMaxHeader);
        std::size_t n = zmtp::write_header(*head, frames[i].data.size(), frames[i].more ? zmtp::kMore : 0);
        iov_.push_back({*head, n});
        if (!frames[i].data.empty())
            iov_.push_back({const_cast<char*>(frames[i].data.data()), frames[i].data.size()});
        total += n + frames[i].data.size();
    }
    std::size_t done = 0, first = 0;
    auto out_of_time = [&]() -> bool {
        if (done == 0) return false;
        fail("A message to the channel's peer was cut short: the socket took " + std::to_string(done) +
             " of " + std::to_string(total) + " bytes in time");
    };
    while (first < iov_.size()) {
        msghdr m{};
        m.msg_iov = iov_.data() + first;
        m.msg_iovlen = std::min<std::size_t>(iov_.size() - first, IOV_MAX);
        ssize_t n = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            auto left = static_cast<std::size_t>(n);
            while (left > 0) {
                auto& v = iov_[first];
                if (left >= v.iov_len) {
                    left -= v.iov_len;
                    ++first;
                } else {
                    v.iov_base = static_cast<char*>(v.iov_base) + left;
                    v.iov_len -= left;
                    left = 0;
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int ms = poll_ms(deadline);
            if (stop) {
                if (stop()) return out_of_time();
                ms = ms < 0 ? kStopCheckMs : std::min(ms, kStopCheckMs);
            }
            if (ms == 0) return out_of_time();
            pollfd p{fd_.get(), POLLOUT, 0};
            ::poll(&p, 1, ms);
            continue;
        }
        int err = errno;
        // The peer is gone (or the socket failed): nothing of this message reaches it.
        if (done == 0) {
            peer_closed_ = true;
            return false;
        }
        fail(std::string("A message to the channel's peer was cut short: ") + std::strerror(err));
    }
    return true;
}

int poll_ms(ZmtpStream::Clock::time_point end) {
    using Clock = ZmtpStream::Clock;
    if (end == Clock::time_point::max()) return -1;
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace korvel
