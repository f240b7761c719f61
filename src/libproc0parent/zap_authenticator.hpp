#pragma once
// The ZeroMQ authentication (ZAP) handler of the worker channels: PLAIN servers on its context
// admit only peers at 127.0.0.1 presenting the one credential pair of a ChannelCredentials. Each
// refusal's reason is noted there under the channel's ZAP domain, for the channel to log.
// Owns: the handler thread, its REP socket on inproc://zeromq.zap.01 and a control pair that
// stops it. Threads: the handler thread serves requests; the owner's thread stops it. Locks:
// stop_mu_ (the control socket); the credentials' own lock inside note_refusal.

#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace korvel {

class ChannelCredentials;

/// The address ZeroMQ looks for its authentication handler at, on the same context.
inline constexpr const char* ZAP_ENDPOINT = "inproc://zeromq.zap.01";

class ZapAuthenticator {
  public:
    /// Binds the handler on `context` and starts its thread. `context` and `credentials` must
    /// outlive this object. Throws zmq::error_t when the handler cannot bind (one per context).
    ZapAuthenticator(zmq::context_t& context, const ChannelCredentials& credentials);
    /// Stops the thread.
    ~ZapAuthenticator();
    ZapAuthenticator(const ZapAuthenticator&) = delete;
    ZapAuthenticator& operator=(const ZapAuthenticator&) = delete;

    /// Stops the handler thread and closes its sockets; safe to call more than once.
    void stop();

  private:
    void run();
    /// Empty when admitted, else why not.
    std::string refusal(const std::string& address, const std::string& mechanism, const std::string& user,
                        const std::string& password) const;

    const ChannelCredentials& credentials_;
    zmq::socket_t handler_;
    zmq::socket_t control_in_;
    zmq::socket_t control_out_;
    std::mutex stop_mu_;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace korvel
