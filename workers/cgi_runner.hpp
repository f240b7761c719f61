#pragma once
// Runs one service program as a child process: the request body on its standard input, its
// standard output and the tail of its standard error captured, the lines of its descriptor 3
// handed on as they come, its time limit enforced over its whole process tree.
// Owns: the program's process tree and the four pipes, for the length of one run_program call.
// Threads: only the worker's main thread enters it. Locks: none.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cgi_call.hpp"
#include "cgi_output.hpp"

namespace korvel::cgi {

/// Bytes of standard error kept for a failure report.
inline constexpr std::size_t kStderrTailBytes = 8192;
/// Progress is passed on at most once per this many seconds; a value that a newer one replaces
/// within that time is dropped, and the last value is always passed on.
inline constexpr double kProgressInterval = 0.1;
/// Seconds a timed-out program gets between SIGTERM and SIGKILL.
inline constexpr double kTermGrace = 0.5;
/// Room for the "Status:" header on top of the response size limit.
inline constexpr std::size_t kHeaderAllowance = 1024;
/// Longest line read from descriptor 3; longer lines are dropped.
inline constexpr std::size_t kFd3LineMax = 16384;

/// The program ended by itself.
struct Exited {
    int wait_status = 0;
    pid_t pid = -1;
    std::string out;
    TailBuffer err{kStderrTailBytes};
};
/// The program ran past its time limit and was killed.
struct TimedOut {};
/// The program wrote more than the response size limit and was killed.
struct OutputTooLarge {
    std::uint64_t limit = 0;
};
/// The program could not be started.
struct StartFailed {
    std::string message;
};
/// The caller asked to stop (the worker is going away); the program was killed.
struct Abandoned {};

using RunOutcome = std::variant<Exited, TimedOut, OutputTooLarge, StartFailed, Abandoned>;

struct RunHooks {
    std::function<void(std::int64_t)> on_progress;
    /// Class and value; a relative value has been made absolute from the working folder.
    std::function<void(const std::string&, const std::string&)> on_register;
    /// Asked a few times a second; true makes the run stop.
    std::function<bool()> abandon;
};

/// Runs `spec.program` with `body` on its standard input. Whatever the program leaves running
/// when it exits is killed, so that nothing outlives the call. Throws OSError only when pipes
/// cannot be made.
RunOutcome run_program(const CallSpec& spec, std::string_view body, const RunHooks& hooks);

/// Makes this process the parent of orphans among its descendants, so that a program's whole
/// tree stays reachable (and visible to whoever terminates the worker).
void become_subreaper();

/// Terminates every descendant of this process (SIGTERM, up to `term_grace` seconds, then
/// SIGKILL until none is left) and reaps them.
void kill_descendants(double term_grace);

}  // namespace korvel::cgi
