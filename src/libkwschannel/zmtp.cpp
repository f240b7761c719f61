#include "libkwschannel/zmtp.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvel::zmtp {
namespace {

constexpr std::size_t kMechanismOffset = 12;
constexpr std::size_t kMechanismSize = 20;
constexpr std::size_t kAsServerOffset = 32;
constexpr std::string_view kLibzmqError = "\x5eRROR";

std::string hex_byte(unsigned char c) {
    static const char* digits = "0123456789abcdef";
    return std::string("0x") + digits[c >> 4] + digits[c & 15];
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::uint32_t read_u32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

std::array<char, kGreetingSize> greeting(bool as_server) {
    std::array<char, kGreetingSize> g{};
    // The padding's last byte is 1, as libzmq writes it, so that a peer that still tells ZMTP 1.0
    // apart by it sees a ZMTP 3 signature.
    g[0] = static_cast<char>(0xFF);
    g[8] = 0x01;
    g[9] = 0x7F;
    g[10] = 3;
    g[11] = 1;
    std::memcpy(g.data() + kMechanismOffset, kMechanism.data(), kMechanism.size());
    g[kAsServerOffset] = as_server ? 1 : 0;
    return g;
}

void check_greeting(std::string_view peer) {
    if (peer.size() != kGreetingSize) throw ChannelError("The greeting of the channel's peer is incomplete");
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(peer[i]); };
    if (byte(0) != 0xFF || byte(9) != 0x7F)
        throw ChannelError("The channel's peer does not speak ZMTP (no signature)");
    if (byte(10) < 3)
        throw ChannelError("The channel's peer speaks an older ZMTP (revision " + std::to_string(byte(10)) +
                           "), not ZMTP 3");
    std::string_view mech = peer.substr(kMechanismOffset, kMechanismSize);
    mech = mech.substr(0, std::min(mech.find('\0'), mech.size()));
    if (mech != kMechanism)
        throw ChannelError("The channel's peer asks for the security mechanism '" + std::string(mech) +
                           "', not PLAIN");
    // The as-server byte is not looked at: libzmq writes 0 there whatever its role. The roles
    // show in the commands each end sends.
}

std::size_t write_header(unsigned char (&out)[kMaxHeader], std::uint64_t size, unsigned char flags) {
    if (size <= 255) {
        out[0] = flags;
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    out[0] = flags | kLong;
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    return 9;
}

std::optional<FrameHead> read_header(std::string_view data) {
    if (data.empty()) return std::nullopt;
    FrameHead h;
    h.flags = static_cast<unsigned char>(data[0]);
    if (h.flags & ~(kMore | kLong | kCommand))
        throw ChannelError("The channel's peer sent a frame with the reserved flags " + hex_byte(h.flags));
    if (h.command() && h.more())
        throw ChannelError("The channel's peer sent a command frame with the MORE flag");
    if (!(h.flags & kLong)) {
        if (data.size() < 2) return std::nullopt;
        h.size = static_cast<unsigned char>(data[1]);
        h.header_size = 2;
        return h;
    }
    if (data.size() < 9) return std::nullopt;
    for (int i = 1; i <= 8; ++i) h.size = (h.size << 8) | static_cast<unsigned char>(data[i]);
    if (h.size >> 63) throw ChannelError("The channel's peer sent a frame size of 2^63 bytes or more");
    h.header_size = 9;
    return h;
}

Command read_command(std::string_view body) {
    if (body.empty()) throw ChannelError("The channel's peer sent an empty command");
    // libzmq's PLAIN mechanism writes ERROR's name as the byte 0x5E and "RROR" (its C literal
    // "\x05ERROR" reads "\x05E" as one escape); taken as ERROR so that its reason is still told.
    if (body.starts_with(kLibzmqError)) return {kError, body.substr(kLibzmqError.size())};
    std::size_t n = static_cast<unsigned char>(body[0]);
    if (n == 0 || 1 + n > body.size())
        throw ChannelError("The channel's peer sent a command with a malformed name");
    return {body.substr(1, n), body.substr(1 + n)};
}

std::string command_frame(std::string_view name, std::string_view data) {
    std::string body;
    body.reserve(1 + name.size() + data.size());
    body += static_cast<char>(name.size());
    body += name;
    body += data;
    unsigned char head[kMaxHeader];
    std::size_t n = write_header(head, body.size(), kCommand);
    return std::string(reinterpret_cast<const char*>(head), n) + body;
}

std::string hello_data(std::string_view user, std::string_view password) {
    if (user.size() > 255 || password.size() > 255)
        throw ChannelError("A PLAIN user name or password is longer than 255 bytes");
    std::string d;
    d += static_cast<char>(user.size());
    d += user;
    d += static_cast<char>(password.size());
    d += password;
    return d;
}

std::pair<std::string_view, std::string_view> read_hello(std::string_view data) {
    if (data.empty()) throw ChannelError("The channel's peer sent a HELLO without a user name");
    std::size_t un = static_cast<unsigned char>(data[0]);
    // The password's length byte must follow the user name.
    if (1 + un >= data.size())
        throw ChannelError("The channel's peer sent a HELLO with a malformed user name");
    std::size_t pn = static_cast<unsigned char>(data[1 + un]);
    if (2 + un + pn != data.size())
        throw ChannelError("The channel's peer sent a HELLO with a malformed password");
    return {data.substr(1, un), data.substr(2 + un, pn)};
}

std::string metadata(const std::vector<std::pair<std::string_view, std::string_view>>& properties) {
    std::string d;
    for (const auto& [name, value] : properties) {
        d += static_cast<char>(name.size());
        d += name;
        auto n = static_cast<std::uint32_t>(value.size());
        for (int shift = 24; shift >= 0; shift -= 8) d += static_cast<char>((n >> shift) & 0xFF);
        d += value;
    }
    return d;
}

std::optional<std::string_view> metadata_value(std::string_view data, std::string_view name) {
    std::optional<std::string_view> found;
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t nn = static_cast<unsigned char>(data[i]);
        if (nn == 0 || i + 1 + nn + 4 > data.size())
            throw ChannelError("The channel's peer sent malformed metadata (a property name)");
        std::string_view key = data.substr(i + 1, nn);
        i += 1 + nn;
        std::uint64_t vn = read_u32(data.data() + i);
        i += 4;
        if (vn > data.size() - i)
            throw ChannelError("The channel's peer sent malformed metadata (a property value)");
        if (!found && same_name(key, name)) found = data.substr(i, vn);
        i += vn;
    }
    return found;
}

std::string error_data(std::string_view reason) {
    reason = reason.substr(0, 255);
    return static_cast<char>(reason.size()) + std::string(reason);
}

std::string read_error(std::string_view data) {
    if (data.empty()) return {};
    std::size_t n = static_cast<unsigned char>(data[0]);
    return std::string(data.substr(1, n));
}

std::string_view pong_context(std::string_view ping_data) {
    return ping_data.size() > 2 ? ping_data.substr(2, 16) : std::string_view();
}

}  // namespace korvel::zmtp
