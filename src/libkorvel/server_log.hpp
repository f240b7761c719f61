#pragma once
// The server log: one block per call, written to standard output and appended to the node's log
// file in one write each. A block repeated within a second is folded into a count (see
// server_log.cpp), so that no caller can flood the file with one line.
// Owns: the log file's descriptor, opened on the first write and kept open. Threads: every
// thread logs. Locks: mutex_ around one block's writes (and a reopen).

#include <chrono>
#include <ctime>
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
    /// Closes the file so that the next block opens the path again (after a rotation). A pending
    /// repeat count is written to the old file first. Never throws.
    void reopen() noexcept;

    const std::string& path() const { return path_; }

  private:
    // Both called with mutex_ held.
    void write_locked(const std::string& file_text, const std::string& console_text);
    void flush_repeats_locked() noexcept;
    std::string repeat_line_locked() const;

    std::string path_;
    const KorvelConfig& config_;
    std::mutex mutex_;
    int fd_ = -1;
    // The last block written: its text without the time stamp, when it was written, its messages
    // for the count line and whether it went to the console; how often it came again since.
    std::string last_text_;
    std::chrono::steady_clock::time_point last_at_{};
    std::string last_summary_;
    bool last_doprint_ = false;
    std::size_t repeats_ = 0;
    std::time_t last_repeat_time_ = 0;
};

}  // namespace korvel
