#pragma once
// Texts of the resource database that callers see in error texts and on the console. Their
// spelling is part of the contract: error answers, log lines and tests compare them.

#include <string>
#include <string_view>

namespace korvel::resource_messages {

inline std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

inline std::string tenant_not_found(std::string_view tenant) {
    return "TenantID or Host " + quoted(tenant) + " not found";
}
inline std::string environment_not_found(std::string_view env) {
    return "Environment " + quoted(env) + " not found";
}
inline std::string start_not_found(std::string_view start) { return "Start " + quoted(start) + " not found"; }
inline std::string missing_data(std::string_view urn) {
    return "MISSING_DATA_IN_RESOURCE(urn=" + std::string(urn) + ")";
}
inline std::string lpth_not_found(std::string_view lpth) { return "NOT_FOUNT: lpth = " + quoted(lpth); }
inline std::string unimplemented(std::string_view cls) { return "UNIMPLEMENTED: cls = " + quoted(cls); }
inline std::string unknown_class(std::string_view cls) { return "UNKNOWN: cls = " + quoted(cls); }
/// The lookup error of a required member: the member's name in quotes.
inline std::string missing_member(std::string_view name) { return quoted(name); }

// Console lines of an unknown class in debug mode.
inline constexpr std::string_view kInvalidResourceDetected = "Invalid resource detected:";
inline constexpr std::string_view kEmptyResourceDetected = "Empty resource detected:";
inline std::string urn_line(std::string_view urn) { return "urn=" + std::string(urn); }
inline std::string data_line(std::string_view text) { return "data=" + std::string(text); }

}  // namespace korvel::resource_messages
