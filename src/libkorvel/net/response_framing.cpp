#include "libkorvel/net/response_framing.hpp"

#include <strings.h>

#include <charconv>

namespace korvel::net {

namespace {

bool same_name(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

void append_number(std::string& out, std::size_t n, int base) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n, base);
    out.append(digits, r.ptr);
}

}  // namespace

std::string frame_answer(const HttpAnswer& answer, const Framing& f) {
    // 204 and 304 have no body at all, and answers to HEAD none on the wire: a chunk terminator
    // there would be read as the start of the next answer.
    const bool no_content = answer.status == 204 || answer.status == 304;
    const bool send_body = !f.head && !no_content;
    const bool chunked = f.version >= 11;

    std::string out;
    out.reserve(256 + (send_body ? answer.body.size() : 0));
    out += f.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    append_number(out, static_cast<std::size_t>(answer.status), 10);
    out += ' ';
    out += answer.reason;
    out += "\r\n";
    bool connection_seen = false;
    bool chunked_seen = false;
    if (answer.headers) {
        for (const auto& [name, value] : *answer.headers) {
            if (same_name(name, "Transfer-Encoding")) {
                if (!chunked || no_content) continue;
                chunked_seen = true;
            } else if (same_name(name, "Connection")) {
                connection_seen = true;
                out += name;
                out += f.keep_alive ? ": keep-alive\r\n" : ": close\r\n";
                continue;
            }
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
    }
    if (!connection_seen) out += f.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    if (chunked && !no_content && !chunked_seen) out += "Transfer-Encoding: chunked\r\n";
    if (!chunked && !no_content) {
        out += "Content-Length: ";
        append_number(out, answer.body.size(), 10);
        out += "\r\n";
    }
    out += "\r\n";
    if (!send_body) return out;
    if (!chunked) {
        out += answer.body;
        return out;
    }
    if (!answer.body.empty()) {
        append_number(out, answer.body.size(), 16);
        out += "\r\n";
        out += answer.body;
        out += "\r\n";
    }
    out += "0\r\n\r\n";
    return out;
}

}  // namespace korvel::net
