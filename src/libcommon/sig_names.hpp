#pragma once

#include <map>
#include <string>

namespace korvel {

/// Signal number to name: every platform name that begins with "SIG" and holds no "_"; where
/// two names share a number, the one that sorts last wins.
const std::map<int, std::string>& SIG_NAMES();

/// The name from SIG_NAMES, or "UNKNOWN(<number>)".
std::string signal_name(int signo);

}  // namespace korvel
