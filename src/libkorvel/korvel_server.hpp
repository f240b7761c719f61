#pragma once
// KorvelServer: the one server object of the process; owns everything else.
// Owns: configuration, caches, route registry, background thread objects, the post-init timer,
// the event loop and the HTTPS site. Threads: built on the main thread; request threads call
// handlers and the session/cache operations; shutdown runs on the event-loop thread (or the
// main thread before the loop runs). Locks: log_mutex_ (log writes), stats_lock_ (node status
// record); the caches lock themselves for single map operations.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <zmq.hpp>

#include "libcommon/background_thread.hpp"
#include "libcommon/log.hpp"
#include "libcommon/timed_cache.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkorvel/handler.hpp"
#include "libkorvel/one_shot_timer.hpp"
#include "libkorvel/response_headers.hpp"
#include "libkorvel/route_registry.hpp"
#include "libproc0parent/zap_authenticator.hpp"
#include "libproc0pool/pool_executor.hpp"
#include "libstorage/base_storage.hpp"
#include "libresources/korvel_resources.hpp"
#include "libservice/service_cache.hpp"

namespace korvel {

class EventLoop;  // net/event_loop.hpp: the io_context, the request pool and the HTTPS site

/// A session cache key: (host key, the whole Cookie or Authorization header text).
using SessionCacheKey = std::pair<std::optional<std::string>, std::string>;

class KorvelServer {
public:
    /// Builds the server object from the command line arguments (after the program name).
    /// Throws on any failure; the caller ends the process with the message.
    explicit KorvelServer(const std::vector<std::string>& args);
    ~KorvelServer();
    KorvelServer(const KorvelServer&) = delete;
    KorvelServer& operator=(const KorvelServer&) = delete;

    /// Writes one block to standard output (unless !doprint) and appends it to the log file.
    /// Throws when the log file cannot be written.
    void log(const std::vector<std::string>& messages, const LogOpts& opts = {});
    /// A Logger that forwards to `log`, for the modules below the server.
    Logger logger();

    /// Makes the event loop (the program's "prepare the HTTPS layer" step). Throws on failure.
    void prepare_transport();
    /// Serves until shutdown; `register_routes` registers the route table in its order.
    [[noreturn]] void run_server(const std::function<void(KorvelServer&)>& register_routes);
    /// The orderly shutdown; ends the process with status 0.
    [[noreturn]] void shutdown();

    /// Appends a path to the registry and logs the registration.
    void register_path(std::string_view path, Handler handler, const char* name);
    /// "/"-joined registered paths to handler names, in registry order.
    boost::json::object serialize_registered_path() const { return registered_path_.serialize(); }

    /// The caller's session, or null. May throw the token verification errors.
    Session get_request_session(const std::optional<std::string>& rhost, const std::optional<std::string>& cookie,
                                const std::optional<std::string>& authorization, bool is_gatelink = true);
    /// The portal check of a Cookie header: the first "glsid_" cookie the portal accepts.
    Session get_session_from_glsid(const std::optional<std::string>& rhost, const std::string& cookie);
    /// The bearer check of an Authorization header ("VERUZO" or JWT), cached.
    Session get_session_from_bearer(const std::optional<std::string>& rhost, const std::string& authorization);
    /// The remote "VERUZO" check.
    Session get_session_from_pgsec(const std::optional<std::string>& rhost, const std::string& authorization);
    /// The local RS256 check of a JWT; throws the token verification errors.
    Session decode_session_from_JWT(const std::optional<std::string>& rhost, const std::string& token);

    /// The descriptor of (environment path, descriptor path), cached for `res_timeout`; a
    /// failure comes back as error text whose last line is "Kind: message".
    ServiceLookup get_cached_service(std::string_view path_ambiente, std::string_view path_json) {
        return cached_service_.get(*config_->get(), path_ambiente, path_json);
    }
    ServiceCache& service_cache() { return cached_service_; }

    KorvelConfig& config() { return *config_; }
    KorvelResources& resources() { return *resources_; }
    BaseStorage& shared_storage() { return *shared_storage_; }

    /// The pool of an enabled worker language, or null.
    PoolExecutor* pool(std::string_view lang);
    /// Every pool, in the order of the configuration file.
    const std::vector<std::pair<std::string, std::unique_ptr<PoolExecutor>>>& pools() const { return pools_; }

    /// Writes this node's status record into the shared folder. Throws when it cannot.
    void node_storage_update_stats();
    /// Node UUID to node status record, over the status files of the shared folder.
    boost::json::object read_allnodes_stats() { return shared_storage_->read_allnodes(); }
    /// Appends a batch to the shared queue; false when a schedule limit refuses it.
    bool batch_enqueue(const boost::json::object& batch) { return shared_storage_->batch_queue_append(batch); }
    /// Every queued batch, oldest first.
    boost::json::array read_all_queued_batches() { return shared_storage_->batch_queue_readall(); }
    /// The password of the worker channels; for the worker processes' environment only.
    const std::string& channel_password() const { return channel_password_; }
    zmq::context_t& zmqctx() { return zmqctx_; }
    const KorvelConfig& config() const { return *config_; }
    RouteRegistry& registered_path() { return registered_path_; }
    ResponseHeaderCache& header_cache() { return cached_headers_type_; }
    std::shared_ptr<const HeaderList> get_response_header(const std::string& ctype, const std::string& enc) {
        return cached_headers_type_.get_response_header(ctype, enc);
    }

    const std::string& life_uuid() const { return life_uuid_; }
    std::int64_t version() const { return version_; }
    const std::string& log_file() const { return log_file_; }
    double start_time() const { return start_time_; }
    double sys_boot_time() const { return sys_boot_time_; }

    TimedCache<SessionCacheKey, Session>& cached_gatelink_sessions() { return cached_gatelink_sessions_; }
    TimedCache<SessionCacheKey, Session>& cached_bearer_sessions() { return cached_bearer_sessions_; }

    BackgroundThread& batch_fetch_thread() { return *batch_fetch_thread_; }
    BackgroundThread& cache_cleanup() { return *cache_cleanup_; }
    BackgroundThread* config_autoreload_thread() { return config_autoreload_thread_.get(); }

private:
    [[noreturn]] void shutdown_now();
    void shutdown_steps();
    void post_init();

    // In construction order.
    std::string life_uuid_;
    std::string channel_password_;  // handed to worker processes only; never logged or stored
    std::unique_ptr<KorvelConfig> config_;
    std::unique_ptr<EventLoop> reactor_;
    zmq::context_t zmqctx_;
    std::unique_ptr<ZapAuthenticator> zmqauth_;
    std::int64_t version_ = 0;
    std::unique_ptr<KorvelResources> resources_;
    std::unique_ptr<BaseStorage> shared_storage_;
    std::string log_name_;
    std::string log_file_;
    std::vector<std::pair<std::string, std::unique_ptr<PoolExecutor>>> pools_;
    double start_time_ = 0;
    double sys_boot_time_ = 0;
    std::mutex stats_lock_;
    RouteRegistry registered_path_;
    ServiceCache cached_service_;
    ResponseHeaderCache cached_headers_type_;
    TimedCache<SessionCacheKey, Session> cached_gatelink_sessions_;
    TimedCache<SessionCacheKey, Session> cached_bearer_sessions_;
    std::unique_ptr<BackgroundThread> batch_fetch_thread_;
    std::unique_ptr<BackgroundThread> cache_cleanup_;
    double kwstest_last_log_ = 0;
    std::unique_ptr<BackgroundThread> config_autoreload_thread_;
    OneShotTimer post_init_;

    std::mutex log_mutex_;
    std::atomic<bool> shutting_down_{false};
};

}  // namespace korvel
