#pragma once
// WorkerPools: the ZeroMQ context of the worker channels, its authentication handler with this
// run's channel password, and one PoolExecutor per enabled worker language.
// Owns: the context, the authenticator and the pools. Threads: built on the main thread; request
// threads and the batch runner take pools; shutdown (event-loop thread) stops them. Locks: none
// of its own; the list of pools is fixed once `start` returns.
// This header stays free of ZeroMQ so that the server's users do not pay for it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libcommon/log.hpp"

namespace zmq {
class context_t;
}

namespace korvel {

class KorvelConfig;
class PoolExecutor;

class WorkerPools {
  public:
    /// Makes the context and starts the authenticator with a new random channel password.
    explicit WorkerPools(KorvelConfig& config);
    /// Kills what is left of the workers; call `shutdown` first for an orderly end.
    ~WorkerPools();
    WorkerPools(const WorkerPools&) = delete;
    WorkerPools& operator=(const WorkerPools&) = delete;

    /// One pool per enabled language, in the order of the file; each waits for its workers.
    /// Throws when a worker cannot be started.
    void start(const Logger& log);

    /// The pool of an enabled worker language, or null.
    PoolExecutor* pool(std::string_view lang) const;
    /// Every pool, in the order of the configuration file.
    const std::vector<std::pair<std::string, std::unique_ptr<PoolExecutor>>>& pools() const { return pools_; }

    /// Empties the credential table: no worker channel can authenticate from now on.
    void clear_credentials();
    /// Shuts every pool down, in order.
    void shutdown();
    /// Stops the authentication handler.
    void stop_authenticator();

    /// For the batch workers, which are started outside the pools.
    zmq::context_t& context();
    /// Handed to the worker processes' environment only: never logged or stored.
    const std::string& channel_password() const { return channel_password_; }

  private:
    struct Channels;
    KorvelConfig& config_;
    std::string channel_password_;
    std::unique_ptr<Channels> channels_;
    std::vector<std::pair<std::string, std::unique_ptr<PoolExecutor>>> pools_;
};

}  // namespace korvel
