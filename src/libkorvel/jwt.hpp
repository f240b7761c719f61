#pragma once
// Verification of compact JWS tokens signed with RS256, the only algorithm accepted: a token
// whose header names any other algorithm ("none", "HS256", ...) is refused whatever key made it.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// Verifies `token` with the PEM public key and returns its claims. Throws DecodeError (not well
/// formed, wrong algorithm, a "crit" header, bad signature, not yet valid, a time claim that is not
/// a 64-bit time in seconds), ExpiredSignatureError ("exp" passed),
/// InvalidAudienceError ("aud" missing or naming none of `audiences`), ValueError (unusable key).
boost::json::object verify_jwt_rs256(std::string_view token, const std::string& public_key_pem,
                                     const std::vector<std::string>& audiences, double now);

}  // namespace korvel
