#pragma once
// A handler's answer body: bytes, text (converted with a console warning), or nothing at all,
// which is a handler fault.

#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct Bytes {
    std::string data;
};
struct Text {
    std::string data;
};
using Body = std::variant<std::monostate, Bytes, Text>;

/// The body as bytes. Text prints "Warning in <caller>: return text" on standard output;
/// anything else prints "Error in <caller>: return null" and throws TypeError
/// "BAD_DATA_TYPE('<caller>','null')".
std::string bytes_warning(Body&& body, std::string_view caller);

}  // namespace korvel
