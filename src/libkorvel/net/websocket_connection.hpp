#pragma once
// One WebSocket connection, taken over from the HTTPS connection whose request asked for the
// upgrade: the handshake answer, the messages served one at a time and in arrival order on the
// request threads, the pings. Owns: its stream, read buffer, ping timer and its deadline (the
// handshake's, then the peer's silence: two ping intervals without a frame and it is closed). Threads: any
// request thread, one at a time through the connection's strand (a read and a ping or an answer may be in
// flight together). Locks: none of its own.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "libkorvel/net/http_connection.hpp"
#include "libkorvel/net/tls_stream.hpp"
#include "libkorvel/net/websocket_entry.hpp"

namespace korvel::net {

/// Answers the upgrade `request` on `stream` (checked already: `peer` is what the handshake
/// gave) and serves the connection until either side closes it; `deadline` watches the stream's
/// socket and bounds the handshake.
void serve_websocket_connection(TlsStream stream,
                                boost::beast::http::request<boost::beast::http::string_body> request,
                                WebSocketPeer peer, KorvelServer& server, DeadlineSweeper::Slot deadline);

}  // namespace korvel::net
