#pragma once
// BaseStorage: the interface of the shared storage (batch queue and node status files).
// Owns: the installed logger. Threads: any thread may log or install the logger.
// Locks: logger_mutex_ only, held for the copy of the logger pointer, never while logging.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/log.hpp"

namespace korvel {

/// The storage interface. Its own operations do nothing and return nothing (false, none,
/// empty); FileStorage gives each its meaning. Failures of implementations are LockError (a
/// file lock not had in time), StorageIOError (the file system failed) and JsonParseError (a
/// queue file that does not parse).
class BaseStorage {
  public:
    virtual ~BaseStorage() = default;

    /// Forwards to the installed logger; dropped while none is installed.
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {}) const;
    /// Installs the log function (the server's `log`); what was logged before is lost.
    void set_logger(Logger logger);

    /// True when appended, false when a schedule limit refused it (nothing written then).
    virtual bool batch_queue_append(const boost::json::object& /*batch*/) { return false; }
    /// Stores the batch's keys into the queued batch of the same "uuid" (appends it when none).
    virtual void batch_queue_update(const boost::json::object& /*batch*/) {}
    /// The batch this node (process `life_uuid`) is to run now, as stored; none when nothing.
    virtual std::optional<boost::json::object> batch_queue_acquire(const std::string& /*life_uuid*/) {
        return std::nullopt;
    }
    /// `batch_queue_update` of an ended batch, then `batch_queue_acquire`, as one operation: the
    /// running place that the end frees is taken again without a second pass over the queue.
    virtual std::optional<boost::json::object> batch_queue_update_acquire(const boost::json::object& batch,
                                                                          const std::string& life_uuid) {
        batch_queue_update(batch);
        return batch_queue_acquire(life_uuid);
    }
    /// Cancels the scheduled batch `uuid` of this tenant and user; the cancelled record or none.
    virtual std::optional<boost::json::object> batch_queue_cancel_scheduled(
        const boost::json::value& /*tenantid*/, const boost::json::value& /*userid*/,
        const std::string& /*uuid*/) {
        return std::nullopt;
    }
    /// Cancels the running batch `uuid` of this tenant and user when the node that runs it is
    /// dead (its liveness mark older than `node_dead_after`), since it would never end otherwise;
    /// the cancelled record or none.
    virtual std::optional<boost::json::object> batch_queue_cancel_orphaned(
        const boost::json::value& /*tenantid*/, const boost::json::value& /*userid*/,
        const std::string& /*uuid*/) {
        return std::nullopt;
    }
    /// Every queued batch (a copy, "progress" repaired), oldest first.
    virtual boost::json::array batch_queue_readall() { return {}; }
    /// The whole queue file; empty when missing or not parsing.
    virtual boost::json::object read_shared() { return {}; }
    /// This node's status file; empty when missing or not parsing.
    virtual boost::json::object read_thisnode() { return {}; }
    /// Node UUID → node status record, over every status file of the folder.
    virtual boost::json::object read_allnodes() { return {}; }
    /// Replaces this node's status file with `stats` ({node UUID: record}).
    virtual void write_thisnode(const boost::json::object& /*stats*/) {}

    /// Refreshes this node's liveness mark, by which other nodes tell that it still runs its
    /// batches (`node_dead_after`).
    virtual void mark_alive() {}
    /// Removes this node's status record (its shutdown). Throws StorageIOError when it cannot.
    virtual void remove_thisnode() {}
    /// `listener` is called (from a thread of the storage) when any node appends a batch; an
    /// empty one removes it. Storages that cannot tell do nothing.
    virtual void set_append_listener(std::function<void()> /*listener*/) {}

    /// Full name of this node's status file (empty for the base).
    virtual const std::string& thispath() const;

  private:
    std::shared_ptr<const Logger> logger_;
    mutable std::mutex logger_mutex_;
};

}  // namespace korvel
