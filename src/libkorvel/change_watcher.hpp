#pragma once
// ChangeWatcher: the background loop that reloads the configuration and the resource files when
// they change on disk, every `config_autoreload` seconds.
// Owns: its loop thread. Threads: started by the post-init step; stopped by shutdown.
// Locks: none of its own.

#include <optional>

#include "libcommon/background_loop.hpp"

namespace korvel {

class KorvelServer;

class ChangeWatcher {
  public:
    explicit ChangeWatcher(KorvelServer& server);
    ~ChangeWatcher();
    ChangeWatcher(const ChangeWatcher&) = delete;
    ChangeWatcher& operator=(const ChangeWatcher&) = delete;

    void start() { loop_.start(); }
    void stop() { loop_.stop(); }
    bool running() const { return loop_.running(); }

    /// One pass, on the caller's thread (the loop runs it on its own); returns the pause before
    /// the next.
    double config_autoreload_function();

  private:
    /// Takes in the changed files; true when the pools are to restart.
    bool watch_pass();

    KorvelServer& server_;
    std::optional<double> ctree_mtime_;  // the c-tree file's time as last taken in; loop thread only
    BackgroundLoop loop_;                // last: stopped and joined first
};

}  // namespace korvel
