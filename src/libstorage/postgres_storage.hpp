#pragma once
// PostgresStorage: the batch queue and the node status records in one PostgreSQL database.
// Owns: a small pool of connections, and the listening connection with its thread while an
// append listener is installed.
// Threads: request threads, the batch fetcher, batch runners and the start-up thread, each
// taking a connection of the pool for one operation; the listener thread.
// Locks: pool_mutex_ around the pool only (never held over a statement); listener_mutex_ around
// the listener's start and stop. In the database: each operation is one short transaction;
// those that count scheduled or running batches for a limit take a transaction-scoped advisory
// lock, one for appends and one for acquisitions, so that two nodes never both pass a limit.

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libconfig/korvel_config.hpp"
#include "libstorage/base_storage.hpp"

struct pg_conn;

namespace korvel {

/// The version of the tables this program makes and reads.
inline constexpr int kPostgresSchemaVersion = 1;

class PostgresStorage : public BaseStorage {
  public:
    /// Connects with `shared_storage`'s "dsn" and makes the tables when missing. `config` must
    /// outlive the storage. Throws ConfigError for a setting without a usable "dsn",
    /// StorageIOError when the database cannot be reached or its tables are of a newer version.
    explicit PostgresStorage(KorvelConfig& config);
    explicit PostgresStorage(std::unique_ptr<KorvelConfig> config);
    ~PostgresStorage() override;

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
    void mark_alive() override;
    void remove_thisnode() override;
    void set_append_listener(std::function<void()> listener) override;

    const std::string& thispath() const override { return thispath_; }
    std::int64_t queue_append_count() const { return queue_append_count_; }
    std::int64_t queue_pop_count() const { return queue_pop_count_; }

    class Connection;

  private:
    /// Runs `work` in one transaction on a connection of the pool; a connection found broken
    /// at the transaction's start is replaced once. Failures are StorageIOError.
    template <class F>
    auto transaction(F&& work) -> decltype(work(std::declval<Connection&>()));
    std::unique_ptr<Connection> take();
    void give_back(std::unique_ptr<Connection> c);
    void make_tables();

    void clean(Connection& c, const ConfigData& cfg);
    bool update_in(Connection& c, const boost::json::object& batch);
    std::optional<boost::json::object> acquire_in(Connection& c, const std::string& life_uuid);
    void stop_listener();
    void listen_loop();

    std::unique_ptr<KorvelConfig> owned_config_;
    KorvelConfig& config_;
    std::string dsn_;
    std::string thispath_;
    std::mutex pool_mutex_;
    std::vector<std::unique_ptr<Connection>> pool_;
    std::atomic<std::int64_t> queue_append_count_ = 0;
    std::atomic<std::int64_t> queue_pop_count_ = 0;

    std::mutex listener_mutex_;
    std::function<void()> listener_;
    std::thread listen_thread_;
    std::atomic<bool> listen_stop_{false};
    int stop_fd_ = -1;
};

}  // namespace korvel
