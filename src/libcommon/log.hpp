#pragma once
// The log block format and the logger callback that lower modules log through.

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

/// The switches of one log call.
struct LogOpts {
    bool doprint = true;                 ///< also write the block to standard output
    bool debugonly = false;              ///< write nothing unless debug mode is on
    bool dotrace = false;                ///< append the trace of the error being handled
    std::vector<std::string> tracedata;  ///< texts appended unchanged
};

/// The logger that modules below the server call; the server installs its own `log`.
using Logger = std::function<void(const std::vector<std::string>&, const LogOpts&)>;

/// Calls `log` and swallows what it throws (a log file that cannot be written), writing a note
/// to standard error instead: for the places where a failed log line must not change the outcome.
void log_noexcept(const Logger& log, const std::vector<std::string>& messages,
                  const LogOpts& opts = {}) noexcept;

/// How much of a value taken from a request (a header, a cookie) a log line keeps.
inline constexpr std::size_t kLogValueMax = 300;

/// `text` itself when it fits in `max` bytes; otherwise its first bytes (never half a UTF-8
/// character) followed by "...[N bytes cut]", so that no outside value can flood the log.
std::string cut_for_log(std::string_view text, std::size_t max = kLogValueMax);

/// "%c" of the POSIX locale for local time `t` ("Thu Dec 14 11:03:00 2023").
std::string log_timestamp(std::time_t t);

/// One block: "<time> - <message>\n" per message, then the trace text and the trace data.
std::string format_log_block(const std::vector<std::string>& messages, const std::string& trace,
                             const std::vector<std::string>& tracedata, std::time_t now);

}  // namespace korvel
