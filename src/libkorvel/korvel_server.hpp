#pragma once
// KorvelServer: the composition root. It builds the objects of the server in order, hands them to
// one another, and stops them in reverse order at shutdown; it does no work of its own.
// Owns: every member below, in construction order. Threads: built on the main thread; request
// threads reach the members through the accessors; shutdown runs on the event-loop thread (or
// the main thread before the loop runs). Locks: none of its own; each member documents its own.
// This header includes neither the worker pools nor Beast: they sit behind pointers to classes
// declared here.

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libcommon/log.hpp"
#include "libcommon/pid_lock.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkorvel/handler.hpp"
#include "libkorvel/node_status.hpp"
#include "libkorvel/one_shot_timer.hpp"
#include "libkorvel/response_headers.hpp"
#include "libkorvel/route_registry.hpp"
#include "libkorvel/server_log.hpp"
#include "libkorvel/session_resolver.hpp"
#include "libresources/korvel_resources.hpp"
#include "libservice/service_cache.hpp"
#include "libstorage/base_storage.hpp"

namespace korvel {

class BatchFetcher;
class CacheSweeper;
class ChangeWatcher;
class EventLoop;  // net/event_loop.hpp: the io_context, the request threads and the HTTPS site
class PoolExecutor;
class WorkerPools;
namespace metrics {
class Exporter;
}

class KorvelServer {
  public:
    /// Builds the server object from the command line arguments (after the program name).
    /// Throws on any failure; the caller ends the process with the message.
    explicit KorvelServer(const std::vector<std::string>& args);
    ~KorvelServer();
    KorvelServer(const KorvelServer&) = delete;
    KorvelServer& operator=(const KorvelServer&) = delete;

    // ---- start and stop ----
    /// Makes the event loop (the program's "prepare the HTTPS layer" step). Throws on failure.
    void prepare_transport();
    /// Serves until shutdown; `register_routes` registers the route table in its order.
    [[noreturn]] void run_server(const std::function<void(KorvelServer&)>& register_routes);
    /// The orderly shutdown; ends the process with status 0, or with `exit_status` for a start
    /// that failed (a status other than 0, once given, stays).
    [[noreturn]] void shutdown(int exit_status = 0);
    /// Appends a path to the registry and logs the registration.
    void register_path(std::string_view path, Handler handler, const char* name);

    // ---- logging ----
    /// Writes one block to the console and the log file; throws when the file cannot be written.
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {}) {
        log_->log(messages, opts);
    }
    /// A Logger that forwards to `log`, for the modules below the server.
    Logger logger() { return log_->logger(); }
    ServerLog& server_log() { return *log_; }

    // ---- what handlers reach ----
    KorvelConfig& config() { return *config_; }
    const KorvelConfig& config() const { return *config_; }
    KorvelResources& resources() { return *resources_; }
    BaseStorage& shared_storage() { return *shared_storage_; }
    SessionResolver& sessions() { return *sessions_; }
    RouteRegistry& registered_path() { return registered_path_; }
    ResponseHeaderCache& header_cache() { return cached_headers_type_; }
    ServiceCache& service_cache() { return cached_service_; }
    NodeStatusWriter& node_status() { return *node_status_; }
    WorkerPools& workers() { return *workers_; }
    const NodeIdentity& identity() const { return identity_; }

    /// The descriptor of (environment path, descriptor path), cached for `res_timeout`; a
    /// failure comes back as error text whose last line is "Kind: message".
    ServiceLookup get_cached_service(std::string_view path_ambiente, std::string_view path_json) {
        return cached_service_.get(*config_->get(), path_ambiente, path_json);
    }
    /// The pool of an enabled worker language, or null.
    PoolExecutor* pool(std::string_view lang);
    /// Appends a batch to the shared queue; false when a schedule limit refuses it.
    bool batch_enqueue(const boost::json::object& batch);
    /// Every queued batch, oldest first.
    boost::json::array read_all_queued_batches() { return shared_storage_->batch_queue_readall(); }

    /// Gives every timed cache of the server the bound `cache_max_entries` of `cfg`.
    void apply_cache_bounds(const ConfigData& cfg);

    // ---- background services ----
    BatchFetcher& batch_fetcher() { return *batch_fetcher_; }
    CacheSweeper& cache_sweeper() { return *cache_sweeper_; }
    /// True from the first step of shutdown on.
    bool shutting_down() const noexcept { return shutting_down_.load(std::memory_order_relaxed); }
    /// Null when `config_autoreload` was 0 at construction.
    ChangeWatcher* change_watcher() { return change_watcher_.get(); }

  private:
    [[noreturn]] void shutdown_now();
    void shutdown_steps();
    void post_init();

    // In construction order; destroyed in reverse.
    NodeIdentity identity_;
    std::unique_ptr<KorvelConfig> config_;
    std::optional<PidLock> identity_lock_;  // the node UUID's, from before the log is opened
    std::unique_ptr<ServerLog> log_;
    std::unique_ptr<WorkerPools> workers_;  // the channels' credentials now, the pools later
    std::unique_ptr<KorvelResources> resources_;
    std::unique_ptr<BaseStorage> shared_storage_;
    RouteRegistry registered_path_;
    ServiceCache cached_service_;
    ResponseHeaderCache cached_headers_type_;
    std::unique_ptr<SessionResolver> sessions_;
    std::unique_ptr<NodeStatusWriter> node_status_;
    std::unique_ptr<BatchFetcher> batch_fetcher_;
    std::unique_ptr<CacheSweeper> cache_sweeper_;
    std::unique_ptr<ChangeWatcher> change_watcher_;
    OneShotTimer post_init_;
    std::unique_ptr<EventLoop> reactor_;          // made by prepare_transport
    std::unique_ptr<metrics::Exporter> metrics_;  // on metrics_listen, once listening

    std::atomic<bool> shutting_down_{false};
    std::atomic<int> exit_status_{0};
};

}  // namespace korvel
