#pragma once
// What the transport checks of a request's start line and header before the entry point sees it,
// on plain values (no Beast here: the rules are unit-tested on their own). A request that fails
// is answered 400 and its connection closed: what it would mean cannot be known, and the rest of
// the server must never see it.

#include <optional>
#include <string_view>
#include <vector>

namespace korvel::net {

struct RequestShape {
    unsigned version = 11;  ///< 10 * major + minor, as the parser read it
    std::string_view method;
    std::string_view target;
    std::vector<std::string_view> hosts;              ///< every Host field, in order
    std::vector<std::string_view> transfer_encoding;  ///< every Transfer-Encoding field, in order
    std::vector<std::string_view> content_length;     ///< every Content-Length field, in order
};

/// Whether a request of this shape can be served:
/// - HTTP/1.x only (a start line that says 2.0 or 0.9 is text no such peer sends);
/// - an origin-form target ("/..."), or "*" for OPTIONS; an absolute-form target is passed on
///   (its path then matches no route);
/// - at most one Host field, holding a host name or address with an optional port (RFC 9112
///   refuses a repeated or invalid Host: the host key picks per-host settings and the tenant);
/// - Transfer-Encoding, when present, exactly the one coding "chunked": the body's end is known
///   and its bytes are what the client meant, which another coding would not give; and none in
///   HTTP/1.0, which has no transfer codings (a peer that sends one frames the body otherwise
///   than we would read it);
/// - every Content-Length field a plain decimal number: a list, even of one value repeated
///   ("2, 2"), is refused rather than guessed at.
bool servable(const RequestShape& shape);

}  // namespace korvel::net
