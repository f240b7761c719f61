#pragma once
// The transport's threads: the main thread's loop (signals, acceptor, timers, shutdown) and the
// request threads, which run one context per processor where connections are read, served and
// answered (see context_runners.hpp). Owns: the contexts and their threads, the signal set, the
// TLS context, the connections' deadline sweeper and the listener (connections keep themselves
// alive). Threads: the main thread runs the loop; `post` and `stop` may come from any thread.
// Locks: none of its own.
// This header stays free of Asio and Beast so that the rest of the build does not pay for them.

#include <functional>
#include <memory>
#include <string>

namespace korvel {

class KorvelServer;

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Calls `on_signal` on the loop thread for SIGHUP, SIGINT and SIGTERM.
    void install_signal_handler(std::function<void(int)> on_signal);
    /// Calls `on_reopen` on the loop thread for each SIGUSR1 (log rotation); the process goes on.
    void install_reopen_handler(std::function<void()> on_reopen);
    /// Starts the threads that serve what `listen` accepts: one per context, and `threads` more
    /// to stand in for those whose step waits.
    void start_request_pool(std::size_t threads);
    /// Listens with TLS; throws when the address, the port or the key files are refused.
    void listen(KorvelServer& server, const std::string& address, int port, const std::string& key_file,
                const std::string& crt_file);
    /// Runs the loop on the calling thread until `stop`.
    void run();
    /// Asks the loop and the request threads to stop; safe from any thread.
    void stop();
    bool running() const;
    /// Runs `fn` on the loop thread.
    void post(std::function<void()> fn);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
