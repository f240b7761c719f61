#pragma once
// NodeStatusWriter: this node's status record in the shared folder.
// Owns: the stats lock. Threads: the main thread at start, request threads and the batch
// fetcher later. Locks: stats_lock_, then the storage's own locks inside write_thisnode.

#include <boost/json/object.hpp>
#include <cstdint>
#include <mutex>
#include <string>

namespace korvel {

class BaseStorage;
class KorvelConfig;
class RouteRegistry;
class ServerLog;

/// What names this run of the node; fixed at construction.
struct NodeIdentity {
    std::string life_uuid;  ///< time-based, new at every start
    std::int64_t version = 0;
    double start_time = 0;
    double sys_boot_time = 0;
};

class NodeStatusWriter {
  public:
    NodeStatusWriter(const KorvelConfig& config, BaseStorage& storage, const RouteRegistry& routes,
                     const NodeIdentity& identity, ServerLog& log)
        : config_(config), storage_(storage), routes_(routes), identity_(identity), log_(log) {}

    /// The node status record, keyed by the node UUID.
    boost::json::object record() const;
    /// Writes the record into the shared folder. Throws (after logging) when it cannot.
    void node_storage_update_stats();
    /// Removes this node's status file; logs a failure and goes on.
    void remove();

  private:
    const KorvelConfig& config_;
    BaseStorage& storage_;
    const RouteRegistry& routes_;
    const NodeIdentity& identity_;
    ServerLog& log_;
    std::mutex stats_lock_;
};

}  // namespace korvel
