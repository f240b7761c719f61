#include "libkorvel/korvel_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcommon/child_reaper.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/pid_lock.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/sig_names.hpp"
#include "libcommon/sysinfo.hpp"
#include "libcommon/timed_cache.hpp"
#include "libcommon/uuid.hpp"
#include "libkorvel/batch_fetcher.hpp"
#include "libkorvel/cache_sweeper.hpp"
#include "libkorvel/change_watcher.hpp"
#include "libkorvel/metrics.hpp"
#include "libkorvel/net/event_loop.hpp"
#include "libkorvel/platform.hpp"
#include "libkorvel/service_notify.hpp"
#include "libkorvel/thread_dump.hpp"
#include "libkorvel/worker_pools.hpp"
#include "libstorage/file_storage.hpp"

namespace korvel {

namespace {

constexpr double kPostInitDelay = 5.0;

// Tests shorten the wait before the batch fetcher starts with KWS_TEST_POST_INIT_DELAY
// (seconds); read once, at construction. Anything that is not a number keeps the default.
double post_init_delay() {
    const char* v = std::getenv("KWS_TEST_POST_INIT_DELAY");
    if (!v || !*v) return kPostInitDelay;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return (end && *end == '\0' && d >= 0 && d < kPostInitDelay) ? d : kPostInitDelay;
}

// The lock of the node's identity: a file named by the node UUID in the node's own folder.
PidLock lock_identity(const ConfigData& cfg) {
    const std::string path = normpath(path_join(cfg.path_temp, "kws_" + cfg.node_uuid + ".lock"));
    pid_t holder = 0;
    std::optional<PidLock> lock = PidLock::try_acquire(path, holder);
    if (!lock) {
        throw LockError(
            "Node UUID " + cfg.node_uuid + " is in use by " +
            (holder > 0 ? "the running process " + std::to_string(holder) : std::string("another process")) +
            " (it holds '" + path + "'): this start stops here");
    }
    return std::move(*lock);
}

}  // namespace

KorvelServer::KorvelServer(const std::vector<std::string>& args) {
    // 1. the identity of this run (the channel password is made with the channels, step 3)
    identity_.life_uuid = uuid1();
    // Orphans of a worker that died stay in this process's tree, so that they are ended with it.
    become_child_subreaper();
    // 2. configuration, and the log it names (written from step 7 on)
    config_ = std::make_unique<KorvelConfig>(std::nullopt, args);
    ConfigPtr cfg = config_->get();
    // Checked before anything starts: a start refused for it would otherwise have started and
    // ended every worker first.
    if (!cfg->server_threads || *cfg->server_threads < 1)
        throw ConfigError(
            "Invalid server_threads: the request thread pool needs a positive "
            "'server_threads' in the configuration");
    // The identity is this node's alone for its whole life: a second start with it stops here,
    // before it touches the log, the status file or the shared folder of the running node.
    identity_lock_ = lock_identity(*cfg);
    log_ = std::make_unique<ServerLog>(normpath(path_join(cfg->path_temp, "kws_" + cfg->node_uuid + ".log")),
                                       *config_);
    // 3. the worker channels' credentials, context and authentication handler
    workers_ = std::make_unique<WorkerPools>(*config_);
    // 4.
    identity_.version = config_->version();
    // 5. resource database (reads every tenant file now) and the shared folder
    resources_ = std::make_unique<KorvelResources>(*config_);
    shared_storage_ = get_shared_storage(*config_);
    // 7.
    log({"KorvelServer starting, version=" + std::to_string(identity_.version) +
             ", pid=" + std::to_string(::getpid()),
         "Node UUID: " + cfg->node_uuid});
    // 8. from here on the modules below log through the server
    config_->set_logger(logger());
    resources_->set_logger(logger());
    shared_storage_->set_logger(logger());
    // 9. one pool per enabled language, in file order; each waits for its workers
    workers_->start(logger());
    // 10.
    identity_.start_time = now_seconds();
    identity_.sys_boot_time = now_seconds() - system_uptime_seconds();
    sessions_ = std::make_unique<SessionResolver>(*config_, *log_);
    node_status_ =
        std::make_unique<NodeStatusWriter>(*config_, *shared_storage_, registered_path_, identity_, *log_);
    apply_cache_bounds(*cfg);
    // 12. - 16. background services, started later
    batch_fetcher_ = std::make_unique<BatchFetcher>(*this);
    cache_sweeper_ = std::make_unique<CacheSweeper>(*this);
    if (cfg->config_autoreload != 0) change_watcher_ = std::make_unique<ChangeWatcher>(*this);
    // 17.
    post_init_.start(post_init_delay(), [this] { post_init(); });
}

KorvelServer::~KorvelServer() { post_init_.cancel(); }

void KorvelServer::post_init() {
    batch_fetcher_->start();
    if (change_watcher_ && config_->get()->config_autoreload != 0) change_watcher_->start();
}

void KorvelServer::apply_cache_bounds(const ConfigData& cfg) {
    auto bound = static_cast<std::size_t>(cfg.cache_max_entries);
    resources_->rescache().set_max_entries(bound);
    cached_service_.cached_service().set_max_entries(bound);
    sessions_->cached_bearer_sessions().set_max_entries(bound);
    sessions_->cached_gatelink_sessions().set_max_entries(bound);
}

PoolExecutor* KorvelServer::pool(std::string_view lang) { return workers_->pool(lang); }

bool KorvelServer::batch_enqueue(const boost::json::object& batch) {
    if (!shared_storage_->batch_queue_append(batch)) return false;
    batch_fetcher_->wake();
    return true;
}

void KorvelServer::register_path(std::string_view path, Handler handler, const char* name) {
    std::string registered = registered_path_.register_path(path, handler, name);
    log({"Registered path '" + registered + "' esecute '" + name + "()'"});
}

void KorvelServer::prepare_transport() { reactor_ = std::make_unique<EventLoop>(); }

void KorvelServer::run_server(const std::function<void(KorvelServer&)>& register_routes) {
    try {
        ConfigPtr cfg = config_->get();
        // 1. the loop is attached by prepare_transport
        if (!reactor_) prepare_transport();
        // 2.
        std::printf("Server log in '%s'\n", log_->path().c_str());
        std::fflush(stdout);
        // 3. and 4.
        log({"Initializing shutdown handlers"});
        if constexpr (platform::kWindows) {
            platform::start_shutdown_event_listener(cfg->service_name + "_shutdown", logger(),
                                                    [this] { reactor_->post([this] { shutdown(); }); });
        } else {
            reactor_->install_signal_handler([this](int signo) {
                log_->log_noexcept({"Received " + signal_name(signo) + ", shutting down now!"});
                shutdown();
            });
            // logrotate moves the file away and sends SIGUSR1: the next line starts the new file.
            reactor_->install_reopen_handler([this] {
                log_->reopen();
                log_->log_noexcept({"Received SIGUSR1, log file reopened"});
            });
            log({"Signal handler installed"});
        }
        // 5.
        register_routes(*this);
        // 6. and 7.
        std::printf("Server stats in '%s'\n", shared_storage_->thispath().c_str());
        std::fflush(stdout);
        node_status_->node_storage_update_stats();
        // 8.
        if (cfg->cache_cleanup_interval != 0) {
            std::printf("Starting cache cleanup thread\n");
            std::fflush(stdout);
            cache_sweeper_->start();
        }
        // 10. (server_threads was checked at construction)
        reactor_->start_request_pool(static_cast<std::size_t>(*cfg->server_threads));
        // 12. OpenSSL reads the key and the certificate with a blocking open: a FIFO at either
        // path would hold the start for ever.
        const std::string key_file = abspath(cfg->path_ssl_key), crt_file = abspath(cfg->path_ssl_crt);
        for (const std::string& f : {key_file, crt_file}) (void)read_regular_file(f);
        try {
            reactor_->listen(*this, cfg->listen_address, static_cast<int>(cfg->listen_port), key_file,
                             crt_file);
        } catch (const boost::system::system_error& e) {
            // The operating system's refusals (bind, a bad address) say nothing of where.
            if (e.code().category() != boost::system::system_category() &&
                e.code().category() != boost::system::generic_category())
                throw;
            throw OSError("Cannot listen on address " + cfg->listen_address + " port " +
                          std::to_string(cfg->listen_port) + ": [Errno " + std::to_string(e.code().value()) +
                          "] " + e.code().message());
        }
        metrics_ = metrics::start_exporter(*this);
        // 13.
        log({"Listening on port " + std::to_string(cfg->listen_port), "korvelWS up and running!"});
        service_notify::ready();
    } catch (...) {
        log_->log_noexcept({"Error running korvelWS server:"}, {.dotrace = true});
        shutdown(1);
    }
    // 14.
    reactor_->run();
    shutdown();
}

void KorvelServer::shutdown(int exit_status) {
    if (exit_status != 0) exit_status_ = exit_status;
    if (shutting_down_.exchange(true)) {
        // A second trigger while the sequence runs: the first one ends the process.
        shutdown_now();
    }
    service_notify::stopping();
    log_->log_noexcept({"Shutting down korvelWS"});
    try {
        shutdown_steps();
    } catch (...) {
        log_->log_noexcept({"Shutdown: Error in shutdown():"}, {.dotrace = true});
    }
    shutdown_now();
}

// The background services and the workers stop in the reverse order of their construction.
void KorvelServer::shutdown_steps() {
    // 1.
    log({"Shutdown: Unregister all exposed services"});
    registered_path_.replace_all_with_503();
    // 2. comes after 11: a worker that the batch fetcher, the change watcher or a pool is starting
    // now could never come online once the credentials are gone, and its start would hold this
    // sequence for the whole online wait (5 s).
    // 3.
    log({"Shutdown: Stopping post-init timer"});
    post_init_.cancel();
    // 5.
    log({"Shutdown: Stopping batch-fetch threads"});
    batch_fetcher_->stop();
    // 6.
    log({"Shutdown: Stopping Cache Cleanup thread"});
    cache_sweeper_->stop();
    // 7.
    log({"Shutdown: Stopping autoreload thread"});
    if (change_watcher_) change_watcher_->stop();
    // 8. - 10. the runner list no longer changes: the fetcher has stopped
    log({"Shutdown: Read batch process list"});
    log({"Shutdown: Start batch process shutdown"});
    batch_fetcher_->start_batch_shutdown();
    log({"Shutdown: Wait batch process shutdown"});
    batch_fetcher_->wait_batch_shutdown();
    // 11.
    log({"Shutdown: ProcessPool shutdown"});
    workers_->shutdown();
    // 2. Every worker has ended: from here on no channel is admitted.
    workers_->clear_credentials();
    // 12.
    log({"Shutdown: Reactor shutdown"});
    try {
        if (reactor_ && reactor_->running()) reactor_->stop();
    } catch (...) {
        log_->log_noexcept({"Shutdown: Error calling reactor.stop()"}, {.dotrace = true});
    }
    // 13. the authentication handler ends with the worker pools; it admits no one since step 2
    // 14.
    log({"Shutdown: Joining batch-runner threads"});
    batch_fetcher_->join_runners();
    // 15.
    node_status_->remove();
    // 16.
    platform::remove_com_cache_folders(logger());
}

void KorvelServer::shutdown_now() {
    // 17.
    if (config_->get()->kws_debug) {
        log_->log_noexcept({"Shutdown: Dumping stack for remaining threads:"});
        try {
            dump_threads(*log_);
        } catch (...) {
            log_->log_noexcept({"PANIC: Error dumping stacktrace"}, {.dotrace = true});
        }
    }
    // 18.
    try {
        for (pid_t pid : descendant_pids(::getpid())) {
            log_->log_noexcept({"Shutdown: Killing subprocess " + std::to_string(pid)});
            if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
                try {
                    throw OSError(std::string("kill: ") + std::strerror(errno));
                } catch (...) {
                    log_->log_noexcept({"Shutdown: Error killing process " + std::to_string(pid)},
                                       {.dotrace = true});
                }
            }
        }
    } catch (...) {
        log_->log_noexcept({"Shutdown: Error looking for child processes"}, {.dotrace = true});
    }
    // 19.
    std::fflush(stdout);
    std::_Exit(exit_status_.load());
}

}  // namespace korvel
