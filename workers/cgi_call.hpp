#pragma once
// What one call runs: the program's path, its working folder, its environment and its limits,
// taken from the submit message and the worker's own environment.

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cgi {

/// Variables of the worker's own environment that every program inherits when they are set.
/// A name ending in "*" stands for every name that begins with the rest.
inline const std::vector<std::string> kDefaultPassEnv = {"PATH", "HOME",   "LANG", "LANGUAGE", "LC_*",
                                                         "TZ",   "TMPDIR", "USER", "LOGNAME"};
/// PATH of a program when the worker has none.
inline constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

struct CallSpec {
    std::string program;  ///< absolute path, run as it stands (no search in PATH)
    std::string workdir;  ///< absolute path of the service's folder
    std::map<std::string, std::string> env;
    double timeout = 0;  ///< seconds; 0: no limit of the worker's own
    std::optional<std::uint64_t> request_limit;
    std::optional<std::uint64_t> response_limit;
};

/// The call described by a submit message. The program is the descriptor's "program", taken
/// relative to its "_service_path" unless absolute; the working folder is "_service_path";
/// relative paths are taken from `cwd`. The environment is: the variables of `worker_env` named
/// by `pass_env` (patterns as in kDefaultPassEnv; "*" passes all), never the channel's own
/// KWS_0MQ_* variables; then every variable of `res` (texts as they are, other values as JSON
/// text) whose name and value an environment can hold; then KWS_SVC, KWS_SES and KWS_RES (the
/// three objects as JSON text). "worker-timeout", "request-size" and "response-size" give the
/// limits when they are positive numbers. Throws ValueError when there is no usable program or
/// service folder. Names of resource variables that had to be left out go to `skipped`.
CallSpec make_call_spec(const boost::json::object& svc, const boost::json::object& ses,
                        const boost::json::object& res, const std::map<std::string, std::string>& worker_env,
                        const std::vector<std::string>& pass_env, const std::string& cwd,
                        std::vector<std::string>* skipped = nullptr);

/// The environment of the running process.
std::map<std::string, std::string> process_environment();

/// Whether `name` is matched by one of `patterns`.
bool env_name_matches(std::string_view name, const std::vector<std::string>& patterns);

}  // namespace korvel::cgi
