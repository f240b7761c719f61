#pragma once
// The HTTP entry point on a transport-neutral request, in two phases: the check decides from the
// gateway variables alone (OPTIONS, content type, session, size) whether to answer at once or to
// read the body; the serve phase dispatches once the transport has read it. Runs on a request
// thread; holds no state between requests.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libconfig/korvel_config.hpp"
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
    /// Present only as "chunked" (the transport refuses any other coding): the body's length is
    /// learnt by reading it.
    std::optional<std::string> HTTP_TRANSFER_ENCODING;
};

/// Reads the request body: exactly n bytes when its length is known, at most n otherwise; throws
/// when the peer does not deliver them.
using BodyReader = std::function<std::string(std::size_t n)>;

/// The answer: status line parts, header list and body (none for the bodiless answers).
struct HttpAnswer {
    int status = 200;
    std::string reason;
    std::shared_ptr<const HeaderList> headers;
    std::string body;
};

/// What the check learnt about a request whose body is to be read before it is served.
struct PendingRequest {
    double start = 0;
    ConfigPtr config;
    Session session;
    std::optional<std::string> rhost;
    Selector selector;
    std::optional<std::size_t> body_length;  ///< none for a chunked body
    std::size_t body_limit = 0;              ///< the most a body may hold
};

/// The check's outcome: an answer given without reading the body, or a request waiting for it.
using EntryCheck = std::variant<HttpAnswer, PendingRequest>;

/// First phase: OPTIONS, content type, selector, session and size, in that order, so that a
/// refused request costs no body read. Never throws: failures become the 401/500 answers.
EntryCheck check_request(KorvelServer& server, const GatewayRequest& req);

/// Second phase: dispatches with the body the transport read. Never throws.
HttpAnswer serve_request(KorvelServer& server, const GatewayRequest& req, const PendingRequest& pending,
                         const std::string& body);

/// The 413 answer for a body that turned out larger than `pending.body_limit` while it was read.
HttpAnswer body_too_large(KorvelServer& server, const GatewayRequest& req, const PendingRequest& pending,
                          std::uint64_t size);

/// A bodiless text/html answer with the standard phrase of `status`, for requests the transport
/// refuses before the entry point sees them (malformed framing, oversized header).
HttpAnswer refusal(KorvelServer& server, int status);

/// Both phases in a row, for callers that read the body synchronously.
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
