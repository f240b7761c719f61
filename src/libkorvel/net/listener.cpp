#include "libkorvel/net/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>

#include "libkorvel/korvel_server.hpp"

namespace korvel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Out of descriptors, accepting is tried again this soon: a connection that ends frees one.
constexpr auto kDescriptorPause = std::chrono::milliseconds(50);
// Any other failure of accept waits a little longer, so that it cannot spin the main thread.
constexpr auto kErrorPause = std::chrono::milliseconds(100);
// The most waiting connections closed at once while out of descriptors.
constexpr int kRefusedPerPause = 64;

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool out_of_descriptors(const boost::beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

Listener::Listener(asio::io_context& loop, std::vector<asio::io_context*> connections,
                   asio::ssl::context& tls, KorvelServer& server, const TransportLimits& limits,
                   DeadlineSweeper& deadlines, const tcp::endpoint& endpoint)
    : connections_(std::move(connections)),
      tls_(tls),
      server_(server),
      limits_(limits),
      deadlines_(deadlines),
      acceptor_(loop),
      pause_(loop),
      spare_(open_spare()) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // The refusals below accept by hand and must never block the main thread.
    acceptor_.native_non_blocking(true);
}

Listener::~Listener() {
    if (spare_ >= 0) ::close(spare_);
}

void Listener::start() { accept(); }

void Listener::accept() {
    // Each socket is born on one of the request threads' contexts: its connection never comes back to
    // the main thread.
    asio::io_context& context = *connections_[next_];
    next_ = (next_ + 1) % connections_.size();
    acceptor_.async_accept(
        context.get_executor(), [this](boost::beast::error_code ec, ConnectionSocket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (out_of_descriptors(ec)) return descriptors_exhausted();
            if (ec) return pause_then_accept(kErrorPause);
            if (exhausted_) {
                exhausted_ = false;
                server_.log({"Accepting connections again: descriptors are free (" +
                             std::to_string(refused_) + " connections refused meanwhile)"});
                refused_ = 0;
            }
            socket.set_option(tcp::no_delay(true), ec);
            serve_https_connection(std::move(socket), tls_, server_, limits_, deadlines_);
            accept();
        });
}

void Listener::pause_then_accept(std::chrono::milliseconds pause) {
    pause_.expires_after(pause);
    pause_.async_wait([this](boost::beast::error_code e) {
        if (!e) accept();
    });
}

// The process has no descriptor left for a new connection. The clients waiting to be accepted
// are refused at once (their connection closed, with the spare descriptor's room) rather than
// left to their own time-outs, and accepting goes on as soon as a descriptor is free again.
void Listener::descriptors_exhausted() {
    if (!exhausted_) {
        exhausted_ = true;
        server_.log({"Out of file descriptors: new connections are refused until some close"});
    }
    if (spare_ >= 0) {
        ::close(spare_);
        spare_ = -1;
        for (int i = 0; i < kRefusedPerPause; ++i) {
            int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            ::close(fd);
            ++refused_;
        }
    }
    // Taken back at once; when another thread got the room first, at the next pause.
    spare_ = open_spare();
    pause_then_accept(kDescriptorPause);
}

}  // namespace korvel::net
