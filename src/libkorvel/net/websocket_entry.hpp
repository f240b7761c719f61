#pragma once
// The WebSocket endpoint on transport-neutral values: the session check of the opening handshake
// and the service of one message through the route registry. Beast-free, like the HTTP entry, so
// that the connection only moves frames. Runs on a request thread; holds no state.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libkorvel/http_entry.hpp"

namespace korvel::net {

/// What a connection keeps of its handshake for the messages: the host key and the two headers
/// every message resolves its session from.
struct WebSocketPeer {
    std::optional<std::string> rhost;
    std::optional<std::string> cookie;
    std::optional<std::string> authorization;
};

/// True when the first segment of `path` names the WebSocket mount point.
bool is_websocket_path(std::string_view path, std::string_view path_websocket);

/// The handshake's check: the peer, or the HTTP answer that refuses the upgrade (401 without a
/// session or with an expired one, 500 when the session check fails otherwise). Never throws.
std::variant<WebSocketPeer, HttpAnswer> check_websocket_handshake(KorvelServer& server,
                                                                  const GatewayRequest& req);

/// What becomes of one message.
struct WebSocketAnswer {
    enum class Kind { answer, none, close };
    Kind kind = Kind::none;
    std::string body;  ///< the handler's body, for `answer`
};

/// Serves one message: "<path> <body>". No answer for a message without a blank, a path of fewer
/// than two selector elements, no session or a failing handler; `close` for an expired session.
/// Never throws.
WebSocketAnswer serve_websocket_message(KorvelServer& server, const WebSocketPeer& peer,
                                        std::string_view payload);

}  // namespace korvel::net
