// A request as the transport reads it from a client: the header parsed with the same limits, then
// the checks and the mapping that decide what the rest of the server sees. A request that passes
// `servable` must map to gateway variables that say what the start line and header said: a path
// without its query, one Host, no coding other than "chunked" (in any case), a selector that rebuilds the path.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "libkorvel/http_entry.hpp"
#include "libkorvel/net/request_mapping.hpp"
#include "libkorvel/net/request_shape.hpp"

KWS_FUZZ_TARGET(http_request) {
    namespace http = boost::beast::http;
    using namespace korvel;
    std::string_view input = fuzz::as_text(data, size);
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(64 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    KWS_FUZZ_CHECK(used <= input.size());
    if (!parser.is_header_done()) return 0;

    const auto& h = parser.get();
    net::RequestShape shape = net::request_shape(h);
    if (!net::servable(shape)) return 0;
    KWS_FUZZ_CHECK(shape.hosts.size() <= 1);
    GatewayRequest req = net::to_gateway_request(h);

    std::string_view target = h.target();
    KWS_FUZZ_CHECK(req.PATH_INFO.find('?') == std::string::npos);
    KWS_FUZZ_CHECK(target.starts_with(req.PATH_INFO));
    if (req.PATH_INFO.size() < target.size())
        KWS_FUZZ_CHECK(target.substr(req.PATH_INFO.size() + 1) == req.QUERY_STRING);
    // Every Transfer-Encoding field, as one list that the shape check judges as it judged them.
    KWS_FUZZ_CHECK(req.HTTP_TRANSFER_ENCODING.has_value() == !shape.transfer_encoding.empty());
    if (req.HTTP_TRANSFER_ENCODING) {
        net::RequestShape joined = shape;
        joined.transfer_encoding = {*req.HTTP_TRANSFER_ENCODING};
        KWS_FUZZ_CHECK(net::servable(joined));
    }
    KWS_FUZZ_CHECK(req.HTTP_HOST.has_value() == (shape.hosts.size() == 1));

    constexpr std::string_view prefix = "/www/";
    Selector selector = make_selector(req.PATH_INFO, prefix);
    KWS_FUZZ_CHECK(selector.size() <= 16);
    if (req.PATH_INFO.size() > prefix.size()) {
        std::string rebuilt;
        for (const auto& piece : selector) rebuilt += "/" + std::string(piece);
        std::string_view rest = std::string_view(req.PATH_INFO).substr(prefix.size());
        KWS_FUZZ_CHECK(rebuilt == rest.substr(rest.find('/') == std::string_view::npos ? rest.size()
                                                                                          : rest.find('/')));
    }
    if (auto key = make_host_key(req.HTTP_HOST, req.HTTP_X_FORWARD_HTTPS))
        KWS_FUZZ_CHECK(key->starts_with("https://") || key->starts_with("http://"));
    return 0;
}
