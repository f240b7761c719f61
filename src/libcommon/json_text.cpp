#include "libcommon/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libcommon/errors.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void put_u(std::string& out, unsigned cp) {
    char buf[6] = {'\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
                   kHex[cp & 0xF]};
    out.append(buf, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. A byte that does
// not start a valid sequence is taken as a code point of its own (Latin-1), so nothing is lost.
unsigned next_code_point(std::string_view s, size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 >= 0) {
            i += 2;
            return ((b0 & 0x1F) << 6) | c1;
        }
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            unsigned cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            if (cp >= 0x800) {
                i += 3;
                return cp;
            }
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            unsigned cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                i += 4;
                return cp;
            }
        }
    }
    i += 1;
    return b0;
}

void put_string(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        // Copy the longest run of printable ASCII that needs no escape in one go.
        size_t j = i;
        while (j < s.size()) {
            auto c = static_cast<unsigned char>(s[j]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++j;
        }
        out.append(s.data() + i, j - i);
        i = j;
        if (i >= s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out.append("\\\"");
                ++i;
                continue;
            case '\\':
                out.append("\\\\");
                ++i;
                continue;
            case '\n':
                out.append("\\n");
                ++i;
                continue;
            case '\r':
                out.append("\\r");
                ++i;
                continue;
            case '\t':
                out.append("\\t");
                ++i;
                continue;
            case '\b':
                out.append("\\b");
                ++i;
                continue;
            case '\f':
                out.append("\\f");
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x80) {
            put_u(out, c);
            ++i;
            continue;
        }
        unsigned cp = next_code_point(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_u(out, 0xD800 | (cp >> 10));
            put_u(out, 0xDC00 | (cp & 0x3FF));
        } else {
            put_u(out, cp);
        }
    }
    out.push_back('"');
}

void put_newline(std::string& out, int indent, int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
}

void put_value(std::string& out, const json::value& v, std::optional<int> indent, int level);

void put_object(std::string& out, const json::object& o, std::optional<int> indent, int level) {
    if (o.empty()) {
        out.append("{}");
        return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& kv : o) {
        if (!first) out.append(indent ? "," : ", ");
        first = false;
        if (indent) put_newline(out, *indent, level + 1);
        put_string(out, kv.key());
        out.append(": ");
        put_value(out, kv.value(), indent, level + 1);
    }
    if (indent) put_newline(out, *indent, level);
    out.push_back('}');
}

void put_value(std::string& out, const json::value& v, std::optional<int> indent, int level) {
    switch (v.kind()) {
        case json::kind::null:
            out.append("null");
            return;
        case json::kind::bool_:
            out.append(v.get_bool() ? "true" : "false");
            return;
        case json::kind::int64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            out.append(buf, r.ptr);
            return;
        }
        case json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            return;
        }
        case json::kind::double_: {
            // Infinity and NaN have no JSON form: one written into a shared file would make it
            // unreadable for every node.
            double d = v.get_double();
            if (!std::isfinite(d))
                throw ValueError("Out of range float values are not JSON compliant: " + float_repr(d));
            out.append(float_repr(d));
            return;
        }
        case json::kind::string:
            put_string(out, v.get_string());
            return;
        case json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out.append("[]");
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.append(indent ? "," : ", ");
                first = false;
                if (indent) put_newline(out, *indent, level + 1);
                put_value(out, e, indent, level + 1);
            }
            if (indent) put_newline(out, *indent, level);
            out.push_back(']');
            return;
        }
        case json::kind::object:
            put_object(out, v.get_object(), indent, level);
            return;
    }
}

}  // namespace

std::string float_repr(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // Shortest round-trip digits in scientific form, then laid out the way a reader expects:
    // positional for exponents in [-5, 16), otherwise "<digits>e<sign><at least two digits>".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = false;
    if (!mant.empty() && mant[0] == '-') {
        neg = true;
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    std::string out = neg ? "-" : "";
    int n = static_cast<int>(digits.size());
    if (exp >= 16 || exp < -4) {
        out += digits.substr(0, 1);
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out += digits;
    } else if (exp + 1 >= n) {
        out += digits;
        out.append(static_cast<size_t>(exp + 1 - n), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(exp + 1));
        out += '.';
        out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
}

void write_json(std::string& out, const json::value& v, std::optional<int> indent) {
    put_value(out, v, indent, 0);
}

void write_json(std::string& out, const json::object& o, std::optional<int> indent) {
    put_object(out, o, indent, 0);
}

std::string to_json(const json::value& v, std::optional<int> indent) {
    std::string out;
    out.reserve(128);
    put_value(out, v, indent, 0);
    return out;
}

std::string json_quote(std::string_view s) {
    std::string out;
    put_string(out, s);
    return out;
}

namespace {

// Builds values like the library's own parser, except that a real number is converted from its
// whole text with std::from_chars: the library's fast conversion can miss the last bit, so that a
// time read back and written again would come out changed.
struct PreciseHandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();
    using error_code = boost::system::error_code;

    json::value_stack st;
    std::string number;
    std::string out_of_range;  // the text of a number too large for a double, when one was met

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t n, error_code&) {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, error_code&) {
        number.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, json::string_view s, error_code& ec) {
        number.append(s.data(), s.size());
        double exact = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), exact);
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) d = exact;
        // A number beyond the range of a double would read as infinity, which no writer may give
        // back: refused here, so that it never reaches a record.
        if (!std::isfinite(d)) {
            out_of_range = number.size() > 40 ? number.substr(0, 40) + "..." : number;
            number.clear();
            ec = json::error::exception;
            return false;
        }
        number.clear();
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

}  // namespace

json::value parse_json(std::string_view text) {
    json::parse_options options;
    options.max_depth = kMaxJsonDepth;
    json::basic_parser<PreciseHandler> p(options);
    p.handler().st.reset();
    boost::system::error_code ec;
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (!p.handler().out_of_range.empty()) {
        throw JsonParseError("Number out of range at offset " + std::to_string(n) + ": " +
                             p.handler().out_of_range);
    }
    if (ec) throw JsonParseError(ec.message());
    return p.handler().st.release();
}

bool json_truth(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return false;
        case json::kind::bool_:
            return v.get_bool();
        case json::kind::int64:
            return v.get_int64() != 0;
        case json::kind::uint64:
            return v.get_uint64() != 0;
        case json::kind::double_:
            return v.get_double() != 0.0;
        case json::kind::string:
            return !v.get_string().empty();
        case json::kind::array:
            return !v.get_array().empty();
        case json::kind::object:
            return !v.get_object().empty();
    }
    return false;
}

std::string_view json_type_name(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "boolean";
        case json::kind::int64:
        case json::kind::uint64:
            return "integer";
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "text";
        case json::kind::array:
            return "list";
        case json::kind::object:
            return "map";
    }
    return "unknown";
}

}  // namespace korvel
