#pragma once
// The TLS listener: accepts on the main thread's loop and hands each socket to one of the
// request threads' contexts, in turn, where its connection is served. Out of descriptors, it
// refuses the waiting clients with a spare descriptor kept for that and pauses briefly (logged
// once per episode). Owns: the acceptor, its pause timer and the spare descriptor. Threads: the
// main thread only. Locks: none.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "libkorvel/net/http_connection.hpp"

namespace korvel::net {

class Listener {
  public:
    /// Binds and listens on `endpoint`; throws when the address or the port is refused.
    Listener(boost::asio::io_context& loop, std::vector<boost::asio::io_context*> connections,
             boost::asio::ssl::context& tls, KorvelServer& server, const TransportLimits& limits,
             DeadlineSweeper& deadlines, const boost::asio::ip::tcp::endpoint& endpoint);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    /// Starts accepting; call on the main thread's loop or before it runs.
    void start();

  private:
    void accept();
    void pause_then_accept(std::chrono::milliseconds pause);
    void descriptors_exhausted();

    std::vector<boost::asio::io_context*> connections_;
    std::size_t next_ = 0;
    boost::asio::ssl::context& tls_;
    KorvelServer& server_;
    TransportLimits limits_;
    DeadlineSweeper& deadlines_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    int spare_ = -1;  ///< /dev/null, closed to make room for a refusal
    bool exhausted_ = false;
    std::uint64_t refused_ = 0;
};

}  // namespace korvel::net
