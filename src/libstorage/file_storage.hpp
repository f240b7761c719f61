#pragma once
// FileStorage: the batch queue and the node status files in one shared folder.
// Owns: queuelock_ and, during each operation, the file lock of one shared file.
// Threads: request threads, the batch fetcher, batch runners and the start-up thread.
// Locks: queue operations take queuelock_, then the queue file's lock, all through with_queue;
// raw reads and write_thisnode take only the file lock. Both are released in reverse order.

#include <sys/stat.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/file_lock.hpp"
#include "libconfig/korvel_config.hpp"
#include "libstorage/base_storage.hpp"
#include "libstorage/queue_document.hpp"

namespace korvel {

/// Settings of the storage that are not in the configuration file.
struct StorageOptions {
    /// Wait for every file lock, in seconds.
    double lock_timeout = kDefaultLockTimeout;
};

class FileStorage : public BaseStorage {
  public:
    /// Prepares the shared folder: creates it (one level), touches this node's status file and
    /// the queue file, removes what writers that died mid-rewrite left of these two, and resets
    /// a queue file that does not parse (keeping its content beside it). `config` must outlive
    /// the storage. Throws StorageIOError when the folder or a file
    /// cannot be made, LockError when the reset's lock is not had in time, ConfigError for a
    /// `shared_storage` setting without a usable "path".
    explicit FileStorage(KorvelConfig& config, StorageOptions options = {});
    /// Same, owning the configuration object.
    explicit FileStorage(std::unique_ptr<KorvelConfig> config, StorageOptions options = {});

    bool batch_queue_append(const boost::json::object& batch) override;
    void batch_queue_update(const boost::json::object& batch) override;
    std::optional<boost::json::object> batch_queue_acquire(const std::string& life_uuid) override;
    std::optional<boost::json::object> batch_queue_update_acquire(const boost::json::object& batch,
                                                                  const std::string& life_uuid) override;
    std::optional<boost::json::object> batch_queue_cancel_scheduled(const boost::json::value& tenantid,
                                                                    const boost::json::value& userid,
                                                                    const std::string& uuid) override;
    std::optional<boost::json::object> batch_queue_cancel_orphaned(const boost::json::value& tenantid,
                                                                   const boost::json::value& userid,
                                                                   const std::string& uuid) override;
    boost::json::array batch_queue_readall() override;
    boost::json::object read_shared() override;
    boost::json::object read_thisnode() override;
    boost::json::object read_allnodes() override;
    void write_thisnode(const boost::json::object& stats) override;
    /// The status file's modification time is the mark: its record stays as it is.
    void mark_alive() override;
    void remove_thisnode() override;

    // Queue checks, also used by the tests; each reads the configuration in force and logs why
    // it refuses.
    /// Whether a batch has "uuid", "status", "progress", "session", "end_time" and a session
    /// "ses" with non-null "tenantid", "userid" and "azieid".
    bool chk_is_valid(const boost::json::value& batch) const;
    /// False when the batch ended more than `batch_trashold` seconds before `now`.
    bool chk_trashold(const boost::json::value& batch, double now) const;
    bool chk_trashold(const boost::json::value& batch) const;
    /// Whether `batch` may join `queue` (already cleaned) under the "scheduled" limits: the
    /// scheduled batches of the whole queue, of the batch's own tenant and of its own user, and
    /// the bytes of the tenant's scheduled records with this one (`batch_sched_bytes`).
    bool chk_sched_limits(const boost::json::array& queue, const boost::json::object& batch) const;

    const std::string& thispath() const override { return thispath_; }
    const boost::json::object& storage() const { return storage_; }
    const std::string& basepath() const { return basepath_; }
    double maxdelay() const { return maxdelay_; }
    const std::string& starpath() const { return starpath_; }
    const std::string& queuepath() const { return queuepath_; }
    std::int64_t queue_append_count() const { return queue_append_count_; }
    std::int64_t queue_pop_count() const { return queue_pop_count_; }

  private:
    /// How a queue operation uses the queue file.
    enum class QueueAccess {
        read,    ///< only read ("r"), and every record is wanted whole
        update,  ///< read and maybe rewritten ("r+"): a few records change, the rest stay text
    };
    /// A queue operation: gets the file's document (none for an empty file), returns whether it
    /// changed it.
    using QueueOperation = std::function<bool(std::optional<QueueDocument>& doc)>;

    /// The way every queue operation goes: takes queuelock_, then the queue file's lock, reads
    /// and parses the file, runs `operation`, and rewrites the file only when the operation
    /// changed the document (never for `read`). Returns whether it rewrote. Both locks are
    /// released on return, in reverse order, whatever happens.
    bool with_queue(QueueAccess access, const QueueOperation& operation);
    /// The locking and reading part of with_queue: `use` runs with queuelock_ and the queue
    /// file's lock held, the file's text in read_buffer_.
    void with_queue_file(LockedFile::Mode mode, const std::function<void(LockedFile&)>& use);

    bool with_queue_once(QueueAccess access, const QueueOperation& operation);
    /// Keeps a queue file that does not parse beside it and starts an empty queue. `running`:
    /// met by an operation of a running node (logged as an error) rather than at start-up.
    void reset_queue_file(bool running = false);
    /// For append and update: a file without a queue gets `batch` as its only entry, without
    /// cleaning or limits. Whether it did so.
    bool start_queue(std::optional<QueueDocument>& doc, const boost::json::object& batch) const;
    /// The update on the queue: `batch`'s keys stored into its record. Whether the queue changed.
    bool update_in(std::optional<QueueDocument>& doc, const boost::json::object& batch) const;
    /// The valid batches of `queue` that are not too old, in order; true when any was dropped.
    bool clean(std::vector<QueueEntry>& queue, double now) const;
    bool chk_trashold(const boost::json::value& batch, double now, std::int64_t trashold) const;
    /// `bytes_of(i)`: the size of the text of `queue[i]`, asked only when the bytes are bounded.
    bool sched_limits_allow(const std::vector<const boost::json::value*>& queue,
                            const boost::json::object& batch,
                            const std::function<std::size_t(size_t)>& bytes_of) const;
    /// The acquisition on the queue: cleans it, marks the batches of this node's earlier lives,
    /// and picks the next batch into `chosen`. Whether the queue changed.
    bool acquire_from(std::vector<QueueEntry>& queue, const std::string& life_uuid,
                      std::optional<boost::json::object>& chosen) const;
    /// Whether the status file of `node` (another node) is older than `node_dead_after` at `now`;
    /// false when it is missing or the setting is 0.
    bool node_is_dead(const boost::json::value* node, double now, double dead_after) const;
    /// Opens and locks a shared file, mapping file-system failures to StorageIOError.
    LockedFile lock_file(const std::string& path, LockedFile::Mode mode) const;
    void rewrite(LockedFile& f, const boost::json::value& doc) const;
    /// Replaces a shared file whole; it keeps its bits within `keep_mask`.
    void rewrite_text(LockedFile& f, std::string_view text, mode_t keep_mask = 07777) const;
    /// A raw read: an empty map when the file is missing or does not parse.
    boost::json::object read_raw(const std::string& path);

    std::unique_ptr<KorvelConfig> owned_config_;
    KorvelConfig& config_;
    StorageOptions options_;
    boost::json::object storage_;
    std::string basepath_;
    double maxdelay_ = 30;
    std::string thispath_;
    std::string starpath_;
    std::string queuepath_;
    mutable std::mutex queuelock_;
    std::atomic<std::int64_t> queue_append_count_ = 0;
    std::atomic<std::int64_t> queue_pop_count_ = 0;
    // The queue file's text and its next text, under queuelock_: kept between operations so
    // that a large queue does not cost two fresh buffers each time.
    std::string read_buffer_;
    std::string write_buffer_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // of write_buffer_'s elements
    /// The file whose text read_buffer_ holds (the one this node last read or wrote), by device,
    /// inode, size and modification time: found again under the lock, it is not read again.
    struct FileId {
        dev_t dev;
        ino_t ino;
        off_t size;
        timespec mtime;
        bool operator==(const FileId& o) const {
            return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
                   mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };
    static FileId id_of(const struct stat& s) { return {s.st_dev, s.st_ino, s.st_size, s.st_mtim}; }
    std::optional<FileId> buffered_;
    SummaryArena arena_;
    // The document of read_buffer_ as the last update left it (summaries in kept_memory_), so
    // that an operation on the file this node last read or wrote neither reads nor scans it.
    // Declared in this order so that the document goes before its memory.
    std::optional<SummaryArena::Use> kept_memory_;
    std::optional<QueueDocument> kept_doc_;
    bool doc_kept_ = false;  // kept_doc_ is read_buffer_'s document (none: an empty file)
    std::optional<int> kept_indent_;
    bool doc_diverged_ = false;  // set by an operation that changed the document but keeps the file
    /// Forgets the kept document (and with `text`, that read_buffer_ is the file's text).
    void forget_queue(bool text = true);
};

/// The storage of `config`'s `shared_storage` setting. Throws ConfigError "Invalid storage type
/// '%s' in config" when the setting is not a map, "Unimplemented '%s' storage" for a class
/// other than "files", and every failure of the FileStorage constructor.
std::unique_ptr<BaseStorage> get_shared_storage(KorvelConfig& config, StorageOptions options = {});
/// Same for the configuration of the start-up (command line, else etc/config.json), which the
/// returned storage owns.
std::unique_ptr<BaseStorage> get_shared_storage(StorageOptions options = {});

}  // namespace korvel
