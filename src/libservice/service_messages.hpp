#pragma once
// Texts of the descriptor reader that callers see in error texts and on the console. Their
// spelling is part of the contract: service-call answers, batch tracebacks and log lines carry them.

#include <string>
#include <string_view>

namespace korvel::service_messages {

inline constexpr std::string_view kJsonNotFound = "JSON_NOT_FOUND";
inline constexpr std::string_view kInvalidPathAmbiente = "Invalid 'path_ambiente' datatype";
inline constexpr std::string_view kInvalidPathJson = "Invalid 'path_json' datatype";

inline std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

inline std::string debug_json_not_found(std::string_view path) {
    return "Debug: JSON_NOT_FOUND " + quoted(path);
}
inline std::string too_big(std::string_view path) {
    return "The service file " + quoted(path) + " is too big";
}
inline std::string missing_key(std::string_view key, std::string_view path) {
    return "Missing key " + quoted(key) + " in " + quoted(path);
}
inline std::string unsupported_lang(std::string_view lang) {
    return "This korvelWS server does not support " + quoted(lang) + " services";
}
inline std::string invalid_batch_maxvalue(std::string_view number) {
    return "Invalid value for batch-maxvalue: " + quoted(number);
}
inline std::string invalid_audience_type(std::string_view type) {
    return "Invalid audience type " + quoted(type);
}
inline std::string invalid_audience_key_type(std::string_view type) {
    return "Invalid audience key type " + quoted(type);
}

}  // namespace korvel::service_messages
