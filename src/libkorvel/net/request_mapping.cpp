#include "libkorvel/net/request_mapping.hpp"

namespace korvel::net {

namespace http = boost::beast::http;

namespace {

std::optional<std::string> field(const http::request_header<>& h, http::field f) {
    auto it = h.find(f);
    if (it == h.end()) return std::nullopt;
    return std::string(it->value());
}

}  // namespace

GatewayRequest to_gateway_request(const http::request_header<>& h) {
    GatewayRequest req;
    req.REQUEST_METHOD = std::string(h.method_string());
    std::string_view target = h.target();
    auto q = target.find('?');
    req.PATH_INFO = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.QUERY_STRING = std::string(target.substr(q + 1));
    req.CONTENT_TYPE = field(h, http::field::content_type);
    req.CONTENT_LENGTH = field(h, http::field::content_length);
    req.HTTP_HOST = field(h, http::field::host);
    req.HTTP_COOKIE = field(h, http::field::cookie);
    req.HTTP_AUTHORIZATION = field(h, http::field::authorization);
    // Repeated fields read as one list, as the parser and the shape check read them: the first
    // field alone may be an empty element before the "chunked" of a later one.
    for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it) {
        if (req.HTTP_TRANSFER_ENCODING)
            *req.HTTP_TRANSFER_ENCODING += ", ";
        else
            req.HTTP_TRANSFER_ENCODING.emplace();
        *req.HTTP_TRANSFER_ENCODING += std::string_view(it->value());
    }
    if (auto it = h.find("x-forward-https"); it != h.end())
        req.HTTP_X_FORWARD_HTTPS = std::string(it->value());
    return req;
}

RequestShape request_shape(const http::request_header<>& h) {
    RequestShape shape;
    shape.version = h.version();
    shape.method = h.method_string();
    shape.target = h.target();
    for (auto [it, end] = h.equal_range(http::field::host); it != end; ++it)
        shape.hosts.push_back(it->value());
    for (auto [it, end] = h.equal_range(http::field::transfer_encoding); it != end; ++it)
        shape.transfer_encoding.push_back(it->value());
    for (auto [it, end] = h.equal_range(http::field::content_length); it != end; ++it)
        shape.content_length.push_back(it->value());
    return shape;
}

}  // namespace korvel::net
