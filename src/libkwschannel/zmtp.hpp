#pragma once
// The wire form of a worker channel, spoken by both ends: ZMTP 3.1 on TCP with the PLAIN
// mechanism between PAIR sockets, which is what a ZeroMQ PAIR socket speaks too, so that a
// worker built on libzmq still connects. Pure functions over bytes: no sockets, no state.
// The byte spellings below (greeting, command names, property names, error reasons, the user
// name and the environment variables) are part of the contract with every worker program.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libcommon/errors.hpp"

namespace korvel {

/// A worker channel that cannot go on: the peer broke the protocol, refused the handshake or
/// sent an ERROR, or a message could be written only in part.
KORVEL_ERROR_KIND(ChannelError);

/// The one PLAIN user name that worker channels accept.
inline constexpr std::string_view CHANNEL_USER = "zeroro";
/// The environment variables that give a worker its channel: the server's endpoint
/// ("tcp://127.0.0.1:<port>") and the PLAIN password.
inline constexpr const char* CHANNEL_SOCKET_VAR = "KWS_0MQ_SOCKET";
inline constexpr const char* CHANNEL_PASSWORD_VAR = "KWS_0MQ_UUID";

namespace zmtp {

inline constexpr std::size_t kGreetingSize = 64;
inline constexpr std::string_view kMechanism = "PLAIN";
inline constexpr std::string_view kSocketType = "PAIR";
inline constexpr std::string_view kSocketTypeProperty = "Socket-Type";
/// The reason a PLAIN server gives when it refuses the credentials (a ZAP status code).
inline constexpr std::string_view kRefusedReason = "400";

// Frame flags.
inline constexpr unsigned char kMore = 0x01;
inline constexpr unsigned char kLong = 0x02;
inline constexpr unsigned char kCommand = 0x04;

// Command names.
inline constexpr std::string_view kHello = "HELLO";
inline constexpr std::string_view kWelcome = "WELCOME";
inline constexpr std::string_view kInitiate = "INITIATE";
inline constexpr std::string_view kReady = "READY";
inline constexpr std::string_view kError = "ERROR";
inline constexpr std::string_view kPing = "PING";
inline constexpr std::string_view kPong = "PONG";

/// The greeting this end sends: signature, version 3.1, PLAIN, and whether it is the server.
std::array<char, kGreetingSize> greeting(bool as_server);
/// Checks the peer's 64-byte greeting: a ZMTP 3 signature and version, and the PLAIN
/// mechanism. Throws ChannelError naming what is wrong.
void check_greeting(std::string_view peer);

/// The longest frame header: flags and an 8-byte size.
inline constexpr std::size_t kMaxHeader = 9;
/// Writes the header of a frame of `size` bytes into `out` (short form up to 255 bytes);
/// returns its length.
std::size_t write_header(unsigned char (&out)[kMaxHeader], std::uint64_t size, unsigned char flags);

/// A frame header read from the front of a buffer.
struct FrameHead {
    unsigned char flags = 0;
    std::uint64_t size = 0;
    std::size_t header_size = 0;
    bool more() const { return flags & kMore; }
    bool command() const { return flags & kCommand; }
};
/// The header at the front of `data`; none while it is incomplete. Throws ChannelError for
/// reserved flag bits, a command with MORE, or a size of 2^63 or more.
std::optional<FrameHead> read_header(std::string_view data);

/// The body of a command frame: name and data.
struct Command {
    std::string_view name;
    std::string_view data;
};
/// Splits a command frame's body. Throws ChannelError when the name does not fit in it.
Command read_command(std::string_view body);
/// The command's views point into the body: a temporary string would leave them dangling.
template <class T>
    requires std::same_as<std::remove_cvref_t<T>, std::string> && (!std::is_lvalue_reference_v<T>)
Command read_command(T&& body) = delete;
/// A whole command frame (header included).
std::string command_frame(std::string_view name, std::string_view data);

/// HELLO's data: the user name and the password, each with a length byte. Throws ChannelError
/// when either is longer than 255 bytes.
std::string hello_data(std::string_view user, std::string_view password);
/// The user name and password of HELLO's data. Throws ChannelError when malformed.
std::pair<std::string_view, std::string_view> read_hello(std::string_view data);

/// Metadata (INITIATE, READY): name-length byte, name, 4-byte value length, value, repeated.
std::string metadata(const std::vector<std::pair<std::string_view, std::string_view>>& properties);
/// The value of property `name` (compared without regard to case), or none. Throws
/// ChannelError when the metadata is malformed.
std::optional<std::string_view> metadata_value(std::string_view data, std::string_view name);

/// ERROR's data: a length byte and the reason (cut to 255 bytes).
std::string error_data(std::string_view reason);
/// The reason of ERROR's data (what there is of it when malformed).
std::string read_error(std::string_view data);

/// PONG's data for a PING: the context that the PING carried after its 2-byte time-to-live.
std::string_view pong_context(std::string_view ping_data);

}  // namespace zmtp
}  // namespace korvel
