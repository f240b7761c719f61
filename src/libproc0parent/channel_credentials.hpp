#pragma once
// What the server's worker channels share: the PLAIN user "zeroro" with this run's channel
// password, the ZeroMQ context whose I/O thread carries every channel, and the authentication
// (ZAP) handler thread on that context that judges each worker's handshake. Clearing the
// credentials at shutdown makes every later handshake fail, so that no new worker gets in.
// The handler notes why it refused a peer, by the channel's ZAP domain, for that channel to log.
// Owns: the password, the context, the handler. Threads: any (channels take the context and the
// refusals from the threads that run their calls; the handler thread admits; the shutdown
// clears). Locks: refusals_mu_ (short); the cleared flag is atomic.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zmq {
class context_t;
}

namespace korvel {

class ZapAuthenticator;

class ChannelCredentials {
  public:
    /// Makes the context and starts the handler. Throws zmq::error_t when either fails.
    explicit ChannelCredentials(std::string password);
    /// Stops the handler, then ends the context: every channel (each holds this object) is
    /// closed by then.
    ~ChannelCredentials();
    ChannelCredentials(const ChannelCredentials&) = delete;
    ChannelCredentials& operator=(const ChannelCredentials&) = delete;

    /// The password handed to the worker processes (KWS_0MQ_UUID): never logged or stored.
    const std::string& password() const { return password_; }
    /// Whether a channel's peer presenting `user` and `password` is admitted. The password is
    /// compared in constant time, so the time taken does not tell how much of a guess matched.
    bool admit(std::string_view user, std::string_view password) const;
    /// Admits no one from now on.
    void clear() { cleared_ = true; }
    bool cleared() const { return cleared_.load(); }

    /// The context the channels' sockets are made on.
    zmq::context_t& context() const { return *context_; }

    /// For the handler: why it refused a peer of the channel with ZAP domain `domain`.
    void note_refusal(const std::string& domain, std::string reason) const;
    /// The reason noted last for `domain`, taken; empty when there is none.
    std::string take_refusal(const std::string& domain) const;

  private:
    const std::string password_;
    std::atomic<bool> cleared_{false};
    std::unique_ptr<zmq::context_t> context_;
    mutable std::mutex refusals_mu_;
    mutable std::map<std::string, std::string> refusals_;
    std::unique_ptr<ZapAuthenticator> zap_;
};

}  // namespace korvel
