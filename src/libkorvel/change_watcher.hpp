#pragma once
// ChangeWatcher: the background loop that reloads the configuration and the resource files when
// they change on disk, every `config_autoreload` seconds, and runs the c-tree connection tests
// when `enable_cttest` is set.
// Owns: its loop thread and the c-tree test. Threads: started by the post-init step; stopped by
// shutdown. Locks: none of its own.

#include <optional>

#include "libcommon/background_loop.hpp"
#include "libkorvel/ctree_check.hpp"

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
    /// Tests every environment whose c-tree host is "ctree"; true when a test failed.
    bool ctree_tests();

    KorvelServer& server_;
    std::optional<double> ctree_mtime_;  // the c-tree file's time as last taken in; loop thread only
    CtreeCheck ctree_check_;
    BackgroundLoop loop_;  // last: stopped and joined first
};

}  // namespace korvel
