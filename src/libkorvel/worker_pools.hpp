#pragma once
// WorkerPools: the credentials of the worker channels (this run's channel password), and one
// PoolExecutor per enabled worker language.
// Owns: the credentials (shared with every channel) and the pools. Threads: built on the main
// thread; request threads and the batch runner take pools; shutdown (event-loop thread) stops
// them. Locks: none of its own; the list of pools is fixed once `start` returns.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libcommon/log.hpp"

namespace korvel {

class ChannelCredentials;
class KorvelConfig;
class PoolExecutor;

class WorkerPools {
  public:
    /// Makes the credentials with a new random channel password.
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

    /// For the batch workers, which are started outside the pools. The password in them is
    /// handed to the worker processes' environment only: never logged or stored.
    const std::shared_ptr<ChannelCredentials>& credentials() const { return credentials_; }

  private:
    KorvelConfig& config_;
    std::shared_ptr<ChannelCredentials> credentials_;
    std::vector<std::pair<std::string, std::unique_ptr<PoolExecutor>>> pools_;
};

}  // namespace korvel
