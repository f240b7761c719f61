#pragma once
// The outgoing HTTP(S) client: session checks, remote batch cancel and the proxy. Certificates
// are verified against the system store, or against the bundle named by SSL_CERT_FILE when the
// environment sets it. One call is one request on a fresh connection; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

struct HttpClientRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::string, std::string>> cookies;
    std::optional<std::string> body;
    double timeout = 5;  ///< seconds, for the whole exchange
    /// The largest answer body kept in memory; a longer one fails the exchange. None: no bound.
    std::optional<std::size_t> max_body;
};

struct HttpClientResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// Sends the request and returns the answer whatever its status. Throws OSError when the
/// exchange fails (unreachable, time-out, certificate refused, a body over `max_body`).
HttpClientResponse http_request(const HttpClientRequest& req);

}  // namespace korvel
