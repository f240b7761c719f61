#pragma once
// The debug dump of every thread of the process at shutdown: name, wait channel and stat line
// per thread (no call stack of another thread is available here).

namespace korvel {

class ServerLog;

/// Logs "Stack for thread <tid>" with the thread's state for every thread. Throws when the
/// thread list cannot be read.
void dump_threads(ServerLog& log);

}  // namespace korvel
