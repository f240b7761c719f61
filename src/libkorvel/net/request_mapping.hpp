#pragma once
// From Beast's request header to the transport-neutral gateway variables. Shared by the HTTP
// connection and the WebSocket handshake, so that both see a request the same way.

#include <boost/beast/http/message.hpp>

#include "libkorvel/http_entry.hpp"
#include "libkorvel/net/request_shape.hpp"

namespace korvel::net {

/// The gateway variables of `header`; the path is split from the query, not decoded.
GatewayRequest to_gateway_request(const boost::beast::http::request_header<>& header);

/// What `servable` looks at in `header`; the views point into it.
RequestShape request_shape(const boost::beast::http::request_header<>& header);

}  // namespace korvel::net
