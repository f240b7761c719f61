#pragma once
// The server log: one block per call, written to standard output and appended to the node's log
// file in one write each.
// Owns: the log file's descriptor, opened on the first write and kept open. Threads: every
// thread logs. Locks: mutex_ around one block's writes (and a reopen).

#include <mutex>
#include <string>
#include <vector>

#include "libcommon/log.hpp"

namespace korvel {

class KorvelConfig;

class ServerLog {
  public:
    /// `path` is the log file; `config` decides the debug-only lines at each call.
    ServerLog(std::string path, const KorvelConfig& config);
    ~ServerLog();
    ServerLog(const ServerLog&) = delete;
    ServerLog& operator=(const ServerLog&) = delete;

    /// Writes one block to standard output (unless !doprint) and appends it to the log file.
    /// Throws OSError when the log file cannot be opened or written.
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {});
    /// The same, for places where a failed log line must not change the outcome: never throws.
    void log_noexcept(const std::vector<std::string>& messages, const LogOpts& opts = {}) noexcept;
    /// A Logger that forwards to `log`, for the modules below the server.
    Logger logger();
    /// Closes the file so that the next block opens the path again (after a rotation).
    void reopen();

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    const KorvelConfig& config_;
    std::mutex mutex_;
    int fd_ = -1;
};

}  // namespace korvel
