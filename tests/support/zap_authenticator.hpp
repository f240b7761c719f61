#pragma once
// A ZeroMQ authentication (ZAP) handler, for tests: it lets a libzmq PAIR socket be a PLAIN
// server that admits only peers at 127.0.0.1 presenting the user "zeroro" with the channel
// password, as the server's own end of a channel does, so that the worker's end can be tried
// against libzmq.
// Owns: the handler thread, its REP socket on inproc://zeromq.zap.01 and a control pair that
// stops it. Threads: the handler thread serves requests; the test's thread clears the
// credentials and stops it. Locks: creds_mu_ (credential table) and stop_mu_ (the control
// socket), never held together.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "libkwschannel/zmtp.hpp"

namespace korvel {

/// The address ZeroMQ looks for its authentication handler at, on the same context.
inline constexpr const char* ZAP_ENDPOINT = "inproc://zeromq.zap.01";

class ZapAuthenticator {
  public:
    /// Binds the handler on `context` and starts its thread; from return on, PLAIN servers of
    /// the context admit ("zeroro", `password`) from 127.0.0.1 and nothing else. The context
    /// must outlive this object. Throws zmq::error_t when the handler cannot bind (one per
    /// context).
    ZapAuthenticator(zmq::context_t& context, const std::string& password);
    /// Stops the thread.
    ~ZapAuthenticator();
    ZapAuthenticator(const ZapAuthenticator&) = delete;
    ZapAuthenticator& operator=(const ZapAuthenticator&) = delete;

    /// Empties the credential table: no PLAIN peer is admitted from now on.
    void clear_credentials();
    /// Stops the handler thread and closes its sockets; safe to call more than once.
    void stop();

  private:
    void run();
    bool admit(const std::string& address, const std::string& mechanism, const std::string& user,
               const std::string& password);

    zmq::socket_t handler_;
    zmq::socket_t control_in_;
    zmq::socket_t control_out_;
    std::map<std::string, std::string> creds_;
    std::mutex creds_mu_;
    std::mutex stop_mu_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace korvel
