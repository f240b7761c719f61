#include "libkorvel/net/request_shape.hpp"

#include <cstring>

namespace korvel::net {
namespace {

// RFC 3986 host (reg-name, IPv4 address or IP literal) and port characters.
bool host_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("-._~!$&'()*+,;=%:[]", c) != nullptr;
}

// ASCII letters compared without case, everything else exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// The codings of every Transfer-Encoding field, in order (empty list elements dropped).
std::vector<std::string_view> codings(const std::vector<std::string_view>& fields) {
    std::vector<std::string_view> out;
    for (std::string_view f : fields) {
        while (!f.empty()) {
            size_t comma = f.find(',');
            std::string_view c = f.substr(0, comma);
            while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
            while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
            if (!c.empty()) out.push_back(c);
            f = comma == std::string_view::npos ? std::string_view() : f.substr(comma + 1);
        }
    }
    return out;
}

}  // namespace

bool servable(const RequestShape& shape) {
    if (shape.version / 10 != 1) return false;
    bool origin_form = !shape.target.empty() && shape.target.front() == '/';
    bool asterisk = shape.target == "*" && shape.method == "OPTIONS";
    bool absolute_form =
        starts_with_nocase(shape.target, "http://") || starts_with_nocase(shape.target, "https://");
    if (!origin_form && !asterisk && !absolute_form) return false;
    if (shape.hosts.size() > 1) return false;
    for (std::string_view host : shape.hosts)
        for (char c : host)
            if (!host_char(static_cast<unsigned char>(c))) return false;
    for (std::string_view length : shape.content_length) {
        if (length.empty()) return false;
        for (char c : length)
            if (c < '0' || c > '9') return false;
    }
    if (!shape.transfer_encoding.empty()) {
        if (shape.version == 10) return false;
        auto list = codings(shape.transfer_encoding);
        if (list.size() != 1 || !iequals(list[0], "chunked")) return false;
    }
    return true;
}

}  // namespace korvel::net
