#include "libcommon/base64.hpp"

#include <array>

namespace korvel {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        unsigned v = b(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet, bool skip_newlines,
                                  bool require_padding) {
    std::array<int, 256> map;
    map.fill(-1);
    for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = k;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    size_t count = 0, pads = 0;
    for (char ch : text) {
        if (skip_newlines && (ch == '\n' || ch == '\r')) continue;
        if (ch == '=') {
            ++pads;
            continue;
        }
        if (pads) return std::nullopt;  // data after padding
        int v = map[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;
        ++count;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (count % 4 == 1) return std::nullopt;
    if (require_padding && (count + pads) % 4 != 0) return std::nullopt;
    if (pads > 2) return std::nullopt;
    return out;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStd, true); }

std::string base64_encode_mime(std::string_view data) {
    std::string flat = encode(data, kStd, true);
    std::string out;
    out.reserve(flat.size() + flat.size() / 76 + 1);
    for (size_t i = 0; i < flat.size(); i += 76) {
        out.append(flat, i, 76);
        out += '\n';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStd, true, true); }

std::optional<std::string> base64url_decode(std::string_view text) {
    return decode(text, kUrl, false, false);
}

std::string base64url_encode(std::string_view data) { return encode(data, kUrl, false); }

}  // namespace korvel
