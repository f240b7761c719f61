#pragma once
// The configuration check of `korvelWS --check-config`: what a start would load, loaded and
// checked without binding a port or starting a worker.

#include <string>
#include <vector>

namespace korvel {

/// Loads the configuration named by `args` (as a start reads it) and checks what the start
/// uses from it: every key, the per-host maps, the resource databases, the key files, the TLS
/// certificate and key, the worker programs and the metrics address. Returns one line per
/// fault, each naming the key or file; empty when the configuration would start.
std::vector<std::string> check_configuration(const std::vector<std::string>& args, std::string& config_file);

}  // namespace korvel
