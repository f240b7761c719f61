#pragma once
// An answer as it goes on the wire: status line, the entry point's header list and the body,
// framed for the request's HTTP version, method and connection fate. No Beast here: the framing
// is unit-tested on its own.

#include <string>

#include "libkorvel/http_entry.hpp"

namespace korvel::net {

struct Framing {
    unsigned version = 11;   ///< the request's: 10 or 11
    bool head = false;       ///< the request was HEAD: headers only
    bool keep_alive = true;  ///< false: "Connection: close", and the connection ends after the answer
};

/// HTTP/1.1 answers keep the header list's chunked framing; HTTP/1.0 answers are framed by
/// Content-Length instead. 204 and 304 answers carry neither and no body.
std::string frame_answer(const HttpAnswer& answer, const Framing& framing);

/// The interim answer a client waits for before sending a body it announced with
/// "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace korvel::net
