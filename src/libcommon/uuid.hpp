#pragma once
// UUIDs in the 36-character lower-case hyphenated form.

#include <string>
#include <string_view>

namespace korvel {

std::string uuid1();                           ///< time-based (life UUID)
std::string uuid4();                           ///< random (channel password, batch UUIDs)
std::string uuid5_url(std::string_view name);  ///< name-based (SHA-1) in the URL namespace

}  // namespace korvel
