#pragma once
// The HTTP entry point on a transport-neutral request: the gateway variables of one request
// and a reader for its body. Runs on a request thread; holds no state between requests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libkorvel/handler.hpp"
#include "libkorvel/response_headers.hpp"

namespace korvel {

/// The gateway variables the entry point reads; absent headers are empty optionals.
struct GatewayRequest {
    std::string REQUEST_METHOD;
    std::optional<std::string> CONTENT_TYPE;
    std::string PATH_INFO;  ///< whole path, prefix included, query excluded
    std::string QUERY_STRING;
    std::optional<std::string> CONTENT_LENGTH;
    std::optional<std::string> HTTP_HOST;
    std::optional<std::string> HTTP_X_FORWARD_HTTPS;
    std::optional<std::string> HTTP_COOKIE;
    std::optional<std::string> HTTP_AUTHORIZATION;
};

/// Reads exactly n bytes of request body; throws when the peer does not deliver them.
using BodyReader = std::function<std::string(std::size_t n)>;

/// The answer: status line parts, header list and body (none for the bodiless answers).
struct HttpAnswer {
    int status = 200;
    std::string reason;
    std::shared_ptr<const HeaderList> headers;
    std::string body;
};

/// Answers one request: OPTIONS, content type, session, size, body, dispatch, error answers.
HttpAnswer common_web_application(KorvelServer& server, const GatewayRequest& req,
                                  const BodyReader& read_body);

/// The segments of `path` after removing as many leading characters as `prefix` has, at most 16.
Selector make_selector(std::string_view path, std::string_view prefix);

/// "https://" + host, or "http://" + host when x-forward-https is present and not "on"; none
/// without a host.
std::optional<std::string> make_host_key(const std::optional<std::string>& host,
                                         const std::optional<std::string>& x_forward_https);

/// Dispatches through the registry of `server`; handler failures propagate.
DispatchResult handle_registered_path(KorvelServer& server, const Session& session,
                                      const std::optional<std::string>& rhost, std::string_view path,
                                      const std::optional<std::string>& query, const Selector& selector,
                                      const std::string& body);

}  // namespace korvel
