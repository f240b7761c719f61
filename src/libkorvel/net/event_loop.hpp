#pragma once
// The event loop of the main thread with the request thread pool and the HTTPS listener.
// Owns: the io_context, the signal set, the request pool, the TLS context, the acceptor and
// every connection. Threads: the main thread runs the loop; request threads run the HTTP entry
// point and post answers back to the loop. Locks: none of its own (the loop is single-threaded).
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
    /// Starts exactly `threads` request threads.
    void start_request_pool(std::size_t threads);
    /// Listens with TLS; throws when the address, the port or the key files are refused.
    void listen(KorvelServer& server, const std::string& address, int port, const std::string& key_file,
                const std::string& crt_file);
    /// Runs the loop on the calling thread until `stop`.
    void run();
    /// Asks the loop to stop; safe from any thread.
    void stop();
    bool running() const;
    /// Runs `fn` on the loop thread.
    void post(std::function<void()> fn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
