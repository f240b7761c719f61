#include "cgi_output.hpp"

#include <charconv>

#include "cgi_messages.hpp"

namespace korvel::cgi {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != prefix[i]) return false;
    }
    return true;
}

// One line from `pos`: its text without the line end, and where the next line begins; none
// when no line end follows.
struct Line {
    std::string_view text;
    std::size_t next = 0;
};
std::optional<Line> line_at(std::string_view s, std::size_t pos) {
    auto nl = s.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view text = s.substr(pos, nl - pos);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return Line{text, nl + 1};
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    std::string_view digits = s.front() == '-' ? s.substr(1) : s;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

}  // namespace

std::variant<ProgramAnswer, std::string> parse_program_output(std::string_view out) {
    if (!starts_with_nocase(out, "status:")) return ProgramAnswer{200, 0};
    auto first = line_at(out, 0);
    std::string_view line = first ? first->text : out;
    std::string_view rest = trim_blanks(line.substr(7));
    std::string_view code = rest.substr(0, rest.find_first_of(" \t"));
    auto value = parse_int(code);
    if (code.size() != 3 || !value || *value < 100 || *value > 599)
        return "The first line of the output is not a valid status line: '" +
               to_valid_utf8(line.substr(0, 200)) + "'";
    if (!first) return ProgramAnswer{static_cast<int>(*value), out.size()};
    if (first->next == out.size()) return ProgramAnswer{static_cast<int>(*value), out.size()};
    auto second = line_at(out, first->next);
    if (!second || !second->text.empty())
        return std::string("The status line of the output is not followed by an empty line");
    return ProgramAnswer{static_cast<int>(*value), second->next};
}

std::optional<Fd3Line> parse_fd3_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view s = line;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    auto word_end = s.find_first_of(" \t");
    std::string_view word = s.substr(0, word_end);
    std::string_view args = word_end == std::string_view::npos ? std::string_view() : s.substr(word_end);
    while (!args.empty() && is_blank(args.front())) args.remove_prefix(1);

    if (word == kLineProgress) {
        auto v = parse_int(trim_blanks(args));
        if (!v) return std::nullopt;
        return ProgressLine{*v};
    }
    if (word == kLineRegister) {
        auto cls_end = args.find_first_of(" \t");
        if (cls_end == std::string_view::npos) return std::nullopt;
        std::string_view cls = args.substr(0, cls_end);
        std::string_view value = args.substr(cls_end);
        while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
        if (cls.empty() || value.empty() || cls.find('|') != std::string_view::npos) return std::nullopt;
        return RegisterLine{std::string(cls), std::string(value)};
    }
    return std::nullopt;
}

void TailBuffer::append(std::string_view data) {
    if (data.size() >= cap_) {
        dropped_ += buf_.size() + data.size() - cap_;
        buf_.assign(data.substr(data.size() - cap_));
        return;
    }
    buf_.append(data);
    // Trim in bulk rather than per append, so long streams of small writes stay linear.
    if (buf_.size() > 2 * cap_) {
        std::size_t cut = buf_.size() - cap_;
        dropped_ += cut;
        buf_.erase(0, cut);
    }
}

std::string TailBuffer::text() const {
    std::string_view kept = buf_;
    std::size_t extra = kept.size() > cap_ ? kept.size() - cap_ : 0;
    kept.remove_prefix(extra);
    if (dropped_ + extra > 0) {
        auto nl = kept.find('\n');
        if (nl != std::string_view::npos && nl + 1 < kept.size()) kept.remove_prefix(nl + 1);
    }
    return to_valid_utf8(kept);
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace korvel::cgi
