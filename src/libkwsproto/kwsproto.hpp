#pragma once
// The worker protocol's vocabulary: every word is one frame that starts with MAGIC, then "|"
// and the word. Builders make words, readers take values out of them, testers recognise them.
// The byte spellings below are part of the contract with every worker program.

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// "KWS" followed by the bytes 0x13 0x07.
inline constexpr std::string_view MAGIC = "KWS\x13\x07";

// Fixed words: recognised by equality of the whole frame.
inline constexpr std::string_view ONLINE = "KWS\x13\x07|online";
inline constexpr std::string_view TIMEDOUT = "KWS\x13\x07|timedout";
inline constexpr std::string_view SUBMIT = "KWS\x13\x07|submit";
inline constexpr std::string_view PING = "KWS\x13\x07|ping";
inline constexpr std::string_view PONG = "KWS\x13\x07|pong";
inline constexpr std::string_view REGISTER_ACK = "KWS\x13\x07|ack|register";
inline constexpr std::string_view TIMEDOUT_ACK = "KWS\x13\x07|ack|timedout";
inline constexpr std::string_view PROGRESS_ACK = "KWS\x13\x07|ack|progress";

// Prefix words: recognised by their beginning, the trailing "|" included.
inline constexpr std::string_view RETCODE_TEMPLATE = "KWS\x13\x07|retcode|";
inline constexpr std::string_view REGISTER_TEMPLATE = "KWS\x13\x07|register|";
inline constexpr std::string_view PROGRESS_TEMPLATE = "KWS\x13\x07|progress|";
inline constexpr std::string_view TRACEBACK_TEMPLATE = "KWS\x13\x07|traceback|";

/// RETCODE_TEMPLATE followed by `code` in decimal.
std::string create_retcode(std::int64_t code);
/// REGISTER_TEMPLATE, the class, "|" and the value.
std::string create_register(std::string_view cls, std::string_view value);
/// PROGRESS_TEMPLATE followed by `value` in decimal.
std::string create_progress(std::int64_t value);
/// TRACEBACK_TEMPLATE, the class, "|" and the lines joined with nothing between them.
std::string create_traceback(std::string_view cls, const std::vector<std::string>& lines);

/// The number of a retcode word; none for a frame of another kind. Throws ValueError when the
/// number part is not a decimal integer.
std::optional<std::int64_t> read_retcode(std::string_view frame);
/// The number of a progress word; none for a frame of another kind. Throws ValueError as above.
std::optional<std::int64_t> read_progress(std::string_view frame);
/// [class, value] of a register word as bytes; the value keeps any further "|". A word with no
/// "|" after the class gives a one-element list. None for a frame of another kind.
std::optional<std::vector<std::string>> read_register(std::string_view frame);
/// [class, text] of a traceback word, split as read_register splits, both checked as UTF-8
/// (throws UnicodeDecodeError otherwise). None for a frame of another kind.
std::optional<std::vector<std::string>> read_traceback(std::string_view frame);

bool is_online(std::string_view frame);
bool is_timedout(std::string_view frame);
bool is_submit(std::string_view frame);
bool is_ping(std::string_view frame);
bool is_register_ack(std::string_view frame);
bool is_timedout_ack(std::string_view frame);
bool is_progress_ack(std::string_view frame);
bool is_retcode(std::string_view frame);
bool is_register(std::string_view frame);
bool is_progress(std::string_view frame);
bool is_traceback(std::string_view frame);

/// The second frame of a submit message: {"SVC": ..., "SES": ..., "RES": ...} in that order,
/// on one line with ", " and ": ", characters beyond ASCII as \u escapes.
std::string create_submit_json(const boost::json::object& svc, const boost::json::object& ses,
                               const boost::json::object& res);
/// The same text, written into `out` (replacing what it held, keeping its storage).
void write_submit_json(std::string& out, const boost::json::object& svc, const boost::json::object& ses,
                       const boost::json::object& res);

/// The three frames of a submit message: SUBMIT, the JSON object, the request body.
std::vector<std::string> create_submit(const boost::json::object& svc, const boost::json::object& ses,
                                       const boost::json::object& res, std::string_view body);

/// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace korvel
