/*
 * Checks `servable`, the transport's gate on a request's shape: HTTP version, method and target,
 * Host fields, and Transfer-Encoding and Content-Length values. It also checks that
 * `to_gateway_request` joins repeated Transfer-Encoding fields into one comma-separated value and
 * splits the target into path and query. Each list in a `RequestShape` holds one entry per header
 * field, so two fields differ from one field holding a comma list.
 */
#include "libkorvel/net/request_shape.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/message.hpp>
#include <string>

#include "libkorvel/net/request_mapping.hpp"

namespace korvel::net {
namespace {

// Versions are major*10+minor: 10, 11 and 12 pass, while 9 and 20 fail. "*" is allowed only for
// OPTIONS, and any other target must start with "/" or be in absolute form. At most one Host field
// is allowed; it may be empty or absent, but blanks, "/", bytes over 127 and NUL are refused.
// Transfer-Encoding must be exactly one "chunked", matched case-insensitively with blanks and
// empty elements ignored, and it is refused in HTTP/1.0. Content-Length must be a single value of
// bare digits.
TEST(RequestShape, WhatTheTransportServes) {
    using Fields = std::vector<std::string_view>;
    struct Case {
        const char* name;
        RequestShape shape;
        bool servable;
    } cases[] = {
        {"a plain request", {11, "POST", "/www/x", {"127.0.0.1:8443"}, {}}, true},
        {"HTTP/1.0 without a Host", {10, "POST", "/www/x", {}, {}}, true},
        {"a later HTTP/1 minor version", {12, "POST", "/www/x", {"h"}, {}}, true},
        {"HTTP/2.0 in text", {20, "POST", "/www/x", {"h"}, {}}, false},
        {"HTTP/0.9", {9, "POST", "/www/x", {"h"}, {}}, false},
        {"OPTIONS *", {11, "OPTIONS", "*", {"h"}, {}}, true},
        {"POST *", {11, "POST", "*", {"h"}, {}}, false},
        {"a target without a slash", {11, "POST", "www/x", {"h"}, {}}, false},
        {"an empty target", {11, "POST", "", {"h"}, {}}, false},
        {"an absolute-form target", {11, "POST", "HTTPS://h/www/x", {"h"}, {}}, true},
        {"an IPv6 host with a port", {11, "POST", "/", {"[::1]:8443"}, {}}, true},
        {"a name with every allowed sign", {11, "POST", "/", {"a-b.c_d~e!$&'()*+,;=%41"}, {}}, true},
        {"an empty Host", {11, "POST", "/", {""}, {}}, true},
        {"two Host fields", {11, "POST", "/", {"h", "h"}, {}}, false},
        {"a Host with a blank", {11, "POST", "/", {"a b"}, {}}, false},
        {"a Host with a slash", {11, "POST", "/", {"h/x"}, {}}, false},
        {"a Host with a byte over 127", {11, "POST", "/", {"h\xc3\xa9"}, {}}, false},
        {"a Host with a NUL", {11, "POST", "/", {std::string_view("h\0x", 3)}, {}}, false},
        {"chunked", {11, "POST", "/", {"h"}, Fields{"chunked"}}, true},
        {"chunked in capitals, with blanks and an empty element",
         {11, "POST", "/", {"h"}, Fields{" , CHUNKED "}},
         true},
        {"chunked twice in one field", {11, "POST", "/", {"h"}, Fields{"chunked, chunked"}}, false},
        {"gzip under chunked", {11, "POST", "/", {"h"}, Fields{"gzip, chunked"}}, false},
        {"gzip and chunked in two fields", {11, "POST", "/", {"h"}, Fields{"gzip", "chunked"}}, false},
        {"identity", {11, "POST", "/", {"h"}, Fields{"identity"}}, false},
        {"an empty coding list", {11, "POST", "/", {"h"}, Fields{""}}, false},
        {"chunked in HTTP/1.0", {10, "POST", "/", {"h"}, Fields{"chunked"}}, false},
        {"a Content-Length", {11, "POST", "/", {"h"}, {}, Fields{"12"}}, true},
        {"one Content-Length repeated in a list", {11, "POST", "/", {"h"}, {}, Fields{"2, 2"}}, false},
        {"a Content-Length with a sign", {11, "POST", "/", {"h"}, {}, Fields{"+2"}}, false},
        {"an empty Content-Length", {11, "POST", "/", {"h"}, {}, Fields{""}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(servable(c.shape), c.servable);
    }
}

// Repeated Transfer-Encoding fields reach the entry point as the one list the parser and the
// shape check read, not as the first field alone (an empty element before a later "chunked").
TEST(RequestMapping, RepeatedTransferEncodingFieldsAreOneList) {
    namespace http = boost::beast::http;
    http::request_header<> h;
    h.method(http::verb::post);
    h.target("/www/x?a=1");
    h.insert(http::field::transfer_encoding, "");
    h.insert(http::field::transfer_encoding, "chunked");
    ASSERT_TRUE(servable(request_shape(h)));
    GatewayRequest req = to_gateway_request(h);
    // The empty first field survives as an empty element, hence the leading ", ".
    EXPECT_EQ(req.HTTP_TRANSFER_ENCODING, ", chunked");
    EXPECT_EQ(req.PATH_INFO, "/www/x");
    EXPECT_EQ(req.QUERY_STRING, "a=1");

    h.erase(http::field::transfer_encoding);
    // With no Transfer-Encoding field at all, the value is absent rather than an empty string.
    EXPECT_FALSE(to_gateway_request(h).HTTP_TRANSFER_ENCODING.has_value());
}

}  // namespace
}  // namespace korvel::net
