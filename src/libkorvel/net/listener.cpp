#include "libkorvel/net/listener.hpp"

#include <boost/beast/core/error.hpp>

namespace korvel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(asio::io_context& loop, std::vector<asio::io_context*> connections,
                   asio::ssl::context& tls, KorvelServer& server, const TransportLimits& limits,
                   DeadlineSweeper& deadlines, const tcp::endpoint& endpoint)
    : connections_(std::move(connections)),
      tls_(tls),
      server_(server),
      limits_(limits),
      deadlines_(deadlines),
      acceptor_(loop),
      pause_(loop) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Listener::start() { accept(); }

void Listener::accept() {
    // Each socket is born on one of the request threads' contexts: its connection never comes back to
    // the main thread.
    asio::io_context& context = *connections_[next_];
    next_ = (next_ + 1) % connections_.size();
    acceptor_.async_accept(context.get_executor(),
                           [this](boost::beast::error_code ec, ConnectionSocket socket) {
                               if (ec == asio::error::operation_aborted) return;
                               if (ec) {
                                   // Out of descriptors and the like: pause instead of spinning on the error.
                                   pause_.expires_after(std::chrono::milliseconds(100));
                                   pause_.async_wait([this](boost::beast::error_code e) {
                                       if (!e) accept();
                                   });
                                   return;
                               }
                               socket.set_option(tcp::no_delay(true), ec);
                               serve_https_connection(std::move(socket), tls_, server_, limits_, deadlines_);
                               accept();
                           });
}

}  // namespace korvel::net
