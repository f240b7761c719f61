#include "libkorvel/net/websocket_entry.hpp"

#include <boost/json/object.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel::net {

namespace json = boost::json;

namespace {

// A session whose "exp" has passed, or is not a number and so cannot be checked.
bool is_expired(const Session& session) {
    const json::value* exp = session->if_contains("exp");
    if (!exp) return false;
    if (!exp->is_number()) return true;
    double e = exp->to_number<double>();
    return e != 0 && e < now_seconds();
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF): a message's
// path is text even when the message is binary.
bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
        if (n == 4 || i + n >= s.size()) return false;
        std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

bool is_websocket_path(std::string_view path, std::string_view path_websocket) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path.substr(0, path.find('/')) == path_websocket;
}

std::variant<WebSocketPeer, HttpAnswer> check_websocket_handshake(KorvelServer& server,
                                                                  const GatewayRequest& req) {
    WebSocketPeer peer{make_host_key(req.HTTP_HOST, req.HTTP_X_FORWARD_HTTPS), req.HTTP_COOKIE,
                       req.HTTP_AUTHORIZATION};
    try {
        Session session = server.sessions().get_request_session(peer.rhost, peer.cookie, peer.authorization);
        if (!session || is_expired(session)) return refusal(server, 401);
        // The session found here is not kept: every message resolves its own.
        return peer;
    } catch (const AuthorizationError&) {
        return refusal(server, 401);
    } catch (const ServiceUnavailable&) {
        return refusal(server, 503);
    } catch (...) {
        if (server.config().get()->kws_debug)
            server.server_log().log_noexcept({"WebSocket handshake error"},
                                             {.tracedata = {current_error_text()}});
        return refusal(server, 500);
    }
}

WebSocketAnswer serve_websocket_message(KorvelServer& server, const WebSocketPeer& peer,
                                        std::string_view payload) {
    auto blank = payload.find(' ');
    if (blank == std::string_view::npos) return {};
    std::string_view path = payload.substr(0, blank);
    if (!is_utf8(path)) return {};
    auto cfg = server.config().get();
    Selector selector = make_selector(path, cfg->path_www);
    if (selector.size() < 2) return {};
    bool is_gatelink = selector[selector.size() - 2] != "service_public_kws";
    try {
        Session session =
            server.sessions().get_request_session(peer.rhost, peer.cookie, peer.authorization, is_gatelink);
        if (!session) return {};
        if (is_expired(session)) return {WebSocketAnswer::Kind::close, {}};
        DispatchResult r = handle_registered_path(server, session, peer.rhost, path, std::nullopt, selector,
                                                  std::string(payload.substr(blank + 1)));
        return {WebSocketAnswer::Kind::answer, std::move(r.body)};
    } catch (...) {
        if (cfg->kws_debug)
            server.server_log().log_noexcept({"WebSocket message error"},
                                             {.tracedata = {current_error_text()}});
        return {};
    }
}

}  // namespace korvel::net
