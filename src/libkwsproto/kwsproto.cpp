#include "libkwsproto/kwsproto.hpp"

#include <charconv>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"

namespace korvel {
namespace {

bool starts_with(std::string_view frame, std::string_view prefix) {
    return frame.size() >= prefix.size() && frame.substr(0, prefix.size()) == prefix;
}

// The text after the second "|": the word's arguments. The magic holds no "|", so the first
// "|" ends it and the second ends the word's name.
std::string_view arguments(std::string_view frame) {
    auto first = frame.find('|');
    auto second = frame.find('|', first + 1);
    return frame.substr(second + 1);
}

std::int64_t parse_number(std::string_view text, std::string_view word) {
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n, 10);
    if (text.empty() || ec != std::errc() || ptr != end)
        throw ValueError("invalid literal for int() with base 10 in " + std::string(word) +
                         " word: " + json_quote(text));
    return n;
}

// [class, rest] split at the first "|" only; [class] when there is none.
std::vector<std::string> split_class(std::string_view args) {
    auto bar = args.find('|');
    if (bar == std::string_view::npos) return {std::string(args)};
    return {std::string(args.substr(0, bar)), std::string(args.substr(bar + 1))};
}

}  // namespace

std::string create_retcode(std::int64_t code) { return std::string(RETCODE_TEMPLATE) + std::to_string(code); }

std::string create_register(std::string_view cls, std::string_view value) {
    std::string out(REGISTER_TEMPLATE);
    out.append(cls).append("|").append(value);
    return out;
}

std::string create_progress(std::int64_t value) {
    return std::string(PROGRESS_TEMPLATE) + std::to_string(value);
}

std::string create_traceback(std::string_view cls, const std::vector<std::string>& lines) {
    std::string out(TRACEBACK_TEMPLATE);
    out.append(cls).append("|");
    for (const auto& l : lines) out += l;
    return out;
}

std::optional<std::int64_t> read_retcode(std::string_view frame) {
    if (!is_retcode(frame)) return std::nullopt;
    return parse_number(arguments(frame), "retcode");
}

std::optional<std::int64_t> read_progress(std::string_view frame) {
    if (!is_progress(frame)) return std::nullopt;
    return parse_number(arguments(frame), "progress");
}

std::optional<std::vector<std::string>> read_register(std::string_view frame) {
    if (!is_register(frame)) return std::nullopt;
    return split_class(arguments(frame));
}

std::optional<std::vector<std::string>> read_traceback(std::string_view frame) {
    if (!is_traceback(frame)) return std::nullopt;
    auto parts = split_class(arguments(frame));
    for (const auto& p : parts)
        if (!is_valid_utf8(p))
            throw KorvelError("UnicodeDecodeError", "'utf-8' codec can't decode the traceback word");
    return parts;
}

bool is_online(std::string_view frame) { return frame == ONLINE; }
bool is_timedout(std::string_view frame) { return frame == TIMEDOUT; }
bool is_submit(std::string_view frame) { return frame == SUBMIT; }
bool is_ping(std::string_view frame) { return frame == PING; }
bool is_register_ack(std::string_view frame) { return frame == REGISTER_ACK; }
bool is_timedout_ack(std::string_view frame) { return frame == TIMEDOUT_ACK; }
bool is_progress_ack(std::string_view frame) { return frame == PROGRESS_ACK; }
bool is_retcode(std::string_view frame) { return starts_with(frame, RETCODE_TEMPLATE); }
bool is_register(std::string_view frame) { return starts_with(frame, REGISTER_TEMPLATE); }
bool is_progress(std::string_view frame) { return starts_with(frame, PROGRESS_TEMPLATE); }
bool is_traceback(std::string_view frame) { return starts_with(frame, TRACEBACK_TEMPLATE); }

void write_submit_json(std::string& out, const boost::json::object& svc, const boost::json::object& ses,
                       const boost::json::object& res) {
    out.assign("{\"SVC\": ");
    write_json(out, svc);
    out += ", \"SES\": ";
    write_json(out, ses);
    out += ", \"RES\": ";
    write_json(out, res);
    out += '}';
}

std::string create_submit_json(const boost::json::object& svc, const boost::json::object& ses,
                               const boost::json::object& res) {
    std::string out;
    write_submit_json(out, svc, ses, res);
    return out;
}

std::vector<std::string> create_submit(const boost::json::object& svc, const boost::json::object& ses,
                                       const boost::json::object& res, std::string_view body) {
    return {std::string(SUBMIT), create_submit_json(svc, ses, res), std::string(body)};
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace korvel
