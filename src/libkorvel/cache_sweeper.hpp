#pragma once
// CacheSweeper: the background loop that drops stale entries of every cache of the server,
// every `cache_cleanup_interval` seconds.
// Owns: its loop thread. Threads: started by run_server when the interval is not 0; stopped by
// shutdown. Locks: each cache's own mutex, one map operation at a time.

#include "libcommon/background_loop.hpp"

namespace korvel {

class KorvelServer;

class CacheSweeper {
  public:
    explicit CacheSweeper(KorvelServer& server);
    ~CacheSweeper();
    CacheSweeper(const CacheSweeper&) = delete;
    CacheSweeper& operator=(const CacheSweeper&) = delete;

    void start() { loop_.start(); }
    void stop() { loop_.stop(); }
    bool running() const { return loop_.running(); }

    /// One pass, on the caller's thread (the loop runs it on its own); returns the pause before
    /// the next.
    double cache_cleanup_function();

  private:
    KorvelServer& server_;
    BackgroundLoop loop_;  // last: stopped and joined first
};

}  // namespace korvel
