#pragma once
// The credentials that the server's worker channels accept: the PLAIN user "zeroro" with this
// run's channel password. One object is shared by every channel; clearing it at shutdown makes
// every later handshake fail, so that no new worker channel can authenticate.
// Owns: the password. Threads: any (channels handshake in the threads that run their calls; the
// shutdown clears). Locks: none (an atomic flag).

#include <atomic>
#include <string>
#include <string_view>

namespace korvel {

class ChannelCredentials {
  public:
    explicit ChannelCredentials(std::string password) : password_(std::move(password)) {}
    ChannelCredentials(const ChannelCredentials&) = delete;
    ChannelCredentials& operator=(const ChannelCredentials&) = delete;

    /// The password handed to the worker processes (KWS_0MQ_UUID): never logged or stored.
    const std::string& password() const { return password_; }
    /// Whether a channel's peer presenting `user` and `password` is admitted. The password is
    /// compared in constant time, so the time taken does not tell how much of a guess matched.
    bool admit(std::string_view user, std::string_view password) const;
    /// Admits no one from now on.
    void clear() { cleared_ = true; }

  private:
    const std::string password_;
    std::atomic<bool> cleared_{false};
};

}  // namespace korvel
