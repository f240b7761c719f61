#pragma once
// One HTTPS connection served on the request threads: the TLS handshake, the request header, the
// entry point's check, the body read asynchronously at a minimum rate, the entry point's answer
// and keep-alive. Owns: its stream, read buffer and the state of the request in progress.
// Threads: whichever request thread runs its context; a connection has one operation in flight at
// a time (handshake, header, body, answer, in turn), so it needs no strand. Locks: none of its
// own; the deadline sweeper's when it opens and closes.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>

#include "libkorvel/net/deadline_sweeper.hpp"

namespace korvel {
class KorvelServer;
}

namespace korvel::net {

/// Deadlines and sizes that protect the request threads from slow or hostile clients.
struct TransportLimits {
    std::chrono::seconds header_timeout{30};  ///< TLS handshake, then each request header, whole
    std::chrono::seconds idle_timeout{60};    ///< between requests on a kept-alive connection
    /// A body (and an answer) must move at least `min_rate` bytes per second, measured over
    /// windows of `rate_window`: a window that passes with less, and the connection is cut.
    std::chrono::milliseconds rate_window{20000};
    std::uint64_t min_rate = 4096;
    std::uint32_t header_limit = 64 * 1024;
    /// An unread body up to this size, left by an answer given without it, is read and dropped
    /// so that the connection stays usable.
    std::uint64_t max_drain = 1 << 20;
};

/// A socket on one of the request threads' contexts. The executor is spelled out, not
/// type-erased: every operation copies it.
using ConnectionExecutor = boost::asio::io_context::executor_type;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;

/// Serves `socket`, its deadlines kept by `deadlines`; the connection keeps itself alive until
/// it closes.
void serve_https_connection(ConnectionSocket socket, boost::asio::ssl::context& tls, KorvelServer& server,
                            const TransportLimits& limits, DeadlineSweeper& deadlines);

}  // namespace korvel::net
