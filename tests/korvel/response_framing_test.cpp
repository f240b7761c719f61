/*
 * Checks `frame_answer`, which turns an `HttpAnswer` and a `Framing` into the exact bytes written
 * to the socket. A `Framing` holds the version code, whether the request was HEAD, and whether the
 * connection stays open. `answer` attaches the header list from `build_response_header`, whose
 * five lines `kFixed` spells out. `frame_answer` then adds Connection and the framing header.
 */
#include "libkorvel/net/response_framing.hpp"

#include <gtest/gtest.h>

#include "libkorvel/response_headers.hpp"

namespace korvel::net {
namespace {

HttpAnswer answer(int status, const char* reason, std::string body) {
    HttpAnswer a;
    a.status = status;
    a.reason = reason;
    a.headers = std::make_shared<const HeaderList>(build_response_header("application/json", "utf-8"));
    a.body = std::move(body);
    return a;
}

constexpr const char* kFixed =
    "Content-Type: application/json; charset=utf-8\r\n"
    "Cache-Control: no-store, must-revalidate\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Origin, Authorization, X-Requested-With, Content-Type, Accept\r\n"
    "Expires: 0\r\n";

TEST(ResponseFraming, ByVersionMethodAndConnectionFate) {
    struct Case {
        const char* name;
        int status;
        const char* reason;
        std::string body;
        Framing framing;
        std::string wire;
    } cases[] = {
        {"1.1 keep-alive",
         200,
         "OK",
         "{}",
         {11, false, true},
         std::string("HTTP/1.1 200 OK\r\n") + kFixed +
             "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"1.1 closing",
         200,
         "OK",
         "{}",
         {11, false, false},
         std::string("HTTP/1.1 200 OK\r\n") + kFixed +
             "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
        {"1.1 empty body",
         503,
         "Service Unavailable",
         "",
         {11, false, true},
         std::string("HTTP/1.1 503 Service Unavailable\r\n") + kFixed +
             "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"1.1 HEAD",
         200,
         "OK",
         "{}",
         {11, true, true},
         std::string("HTTP/1.1 200 OK\r\n") + kFixed +
             "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"1.1 no content",
         204,
         "No Content",
         "",
         {11, false, true},
         std::string("HTTP/1.1 204 No Content\r\n") + kFixed + "Connection: keep-alive\r\n\r\n"},
        {"1.0",
         200,
         "OK",
         "{\"a\": 1}",
         {10, false, false},
         std::string("HTTP/1.0 200 OK\r\n") + kFixed +
             "Connection: close\r\nContent-Length: 8\r\n\r\n{\"a\": 1}"},
        {"1.0 keep-alive",
         200,
         "OK",
         "",
         {10, false, true},
         std::string("HTTP/1.0 200 OK\r\n") + kFixed + "Connection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
        {"1.0 HEAD",
         200,
         "OK",
         "{}",
         {10, true, false},
         std::string("HTTP/1.0 200 OK\r\n") + kFixed + "Connection: close\r\nContent-Length: 2\r\n\r\n"},
        {"1.0 not modified",
         304,
         "Not Modified",
         "",
         {10, false, false},
         std::string("HTTP/1.0 304 Not Modified\r\n") + kFixed + "Connection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(frame_answer(answer(c.status, c.reason, c.body), c.framing), c.wire);
    }
}

// With no header list only Connection and Transfer-Encoding appear. The chunk size is lowercase
// hex without leading zeros: 300 is "12c".
TEST(ResponseFraming, ChunkSizeInHexAndNoHeaderList) {
    HttpAnswer a;
    a.status = 400;
    a.reason = "Bad Request";
    a.body = std::string(300, 'x');
    EXPECT_EQ(frame_answer(a, {11, false, false}),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n12c\r\n" +
                  std::string(300, 'x') + "\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace korvel::net
