#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

/// Standard alphabet with padding, one line.
std::string base64_encode(std::string_view data);
/// The MIME line form: lines of at most 76 characters, each ended by "\n" (empty input: "").
std::string base64_encode_mime(std::string_view data);
/// Standard alphabet; line ends are skipped. None for anything else that is not base64.
std::optional<std::string> base64_decode(std::string_view text);
/// URL-safe alphabet, padding optional. None when the text is not base64url.
std::optional<std::string> base64url_decode(std::string_view text);
/// URL-safe alphabet without padding.
std::string base64url_encode(std::string_view data);

}  // namespace korvel
