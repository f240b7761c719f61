#pragma once

#include <optional>
#include <string_view>

namespace korvel {

/// The standard reason phrase of an HTTP status code (the IANA registry), or empty when the
/// code has none.
std::optional<std::string_view> reason_phrase(int code);

}  // namespace korvel
