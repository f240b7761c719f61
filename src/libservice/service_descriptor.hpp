#pragma once
// The service descriptor reader: one JSON file that names the program, the worker language and
// the limits of a call, checked, given its defaults and normalised.

#include <array>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "libconfig/korvel_config.hpp"

namespace korvel {

/// The members of a descriptor record, in the order the record holds them.
inline constexpr std::array<std::string_view, 14> ALLOWED_SERVICE_KEYS{
    "_path_ambiente", "_path_json",     "_service_json",  "_service_path", "program",
    "encoding",       "lang",           "wait",           "request-size",  "response-size",
    "content-type",   "worker-timeout", "batch-maxvalue", "audience",
};

/// Files of this many bytes or more are refused.
inline constexpr std::size_t kMaxServiceFileSize = 4096;

/// The descriptor path as the lookup and the cache use it: under an environment folder, without
/// leading slashes and lexically normalised, so that `q1/../x/../echo.json` and `echo.json` are
/// one descriptor; without one, the path as given.
std::string normalised_service_path(std::string_view path_ambiente, std::string_view path_json);

/// Whether `path`, with every link and ".." resolved, lies within the folder `root` (resolved
/// too; `root` itself counts). The part of `path` that does not exist yet is taken as written.
/// False when `root` does not resolve.
bool resolves_within(const std::string& path, const std::string& root);

/// Reads the descriptor `path_json` under the environment folder `path_ambiente` (may be empty:
/// then `path_json` is the file path as it stands). A path that leaves the environment folder,
/// also through a link inside it, counts as missing. Throws RuntimeError "JSON_NOT_FOUND" for a missing file,
/// InvalidServiceDescriptor for a descriptor that fails a check, JsonParseError for a file that
/// is not a UTF-8 JSON object, ValueError/TypeError when "batch-maxvalue" does not convert, and
/// OSError when the file cannot be read. Any thread; reads `cfg` only.
boost::json::object get_service_from_file(const ConfigData& cfg, std::string_view path_ambiente,
                                          std::string_view path_json);

}  // namespace korvel
