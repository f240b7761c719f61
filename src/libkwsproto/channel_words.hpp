#pragma once
// What both ends of a worker channel agree on besides the protocol words: the PLAIN user name
// and the environment variables that hand a worker its channel. The spellings are part of the
// contract with every worker program, ours and the users' own (built on libzmq).

#include <string_view>

#include "libcommon/errors.hpp"

namespace korvel {

/// A worker channel that cannot go on: the peer was refused, its connection dropped during a
/// call, or a message broke a bound.
KORVEL_ERROR_KIND(ChannelError);

/// The one PLAIN user name that worker channels accept.
inline constexpr std::string_view CHANNEL_USER = "zeroro";
/// The environment variables that give a worker its channel: the server's endpoint
/// ("tcp://127.0.0.1:<port>") and the PLAIN password.
inline constexpr const char* CHANNEL_SOCKET_VAR = "KWS_0MQ_SOCKET";
inline constexpr const char* CHANNEL_PASSWORD_VAR = "KWS_0MQ_UUID";

}  // namespace korvel
