#pragma once
// One WebSocket connection, taken over from the HTTPS connection whose request asked for the
// upgrade: the handshake answer, the messages served one at a time and in arrival order on the
// request threads, the pings. Owns: its stream, read buffer and ping timer.
// Threads: any request thread, one at a time through the connection's strand. Locks: none.

#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "libkorvel/net/http_connection.hpp"
#include "libkorvel/net/websocket_entry.hpp"

namespace korvel::net {

using TcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, ConnectionStrand>;
using TlsStream = boost::beast::ssl_stream<TcpStream>;

/// Answers the upgrade `request` on `stream` (checked already: `peer` is what the handshake
/// gave) and serves the connection until either side closes it. Called on the stream's strand.
void serve_websocket_connection(TlsStream stream,
                                boost::beast::http::request<boost::beast::http::string_body> request,
                                WebSocketPeer peer, KorvelServer& server);

}  // namespace korvel::net
