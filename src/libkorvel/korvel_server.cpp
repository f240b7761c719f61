#include "libkorvel/korvel_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>

#include "libcommon/errors.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/sig_names.hpp"
#include "libcommon/sysinfo.hpp"
#include "libcommon/uuid.hpp"
#include "libstorage/file_storage.hpp"
#include "libkorvel/net/event_loop.hpp"
#include "libkorvel/platform.hpp"

namespace korvel {

namespace {

constexpr double kPostInitDelay = 5.0;

void write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(std::string("write: ") + std::strerror(errno));
        }
        off += static_cast<size_t>(n);
    }
}

}  // namespace

KorvelServer::KorvelServer(const std::vector<std::string>& args) {
    // 1. identities of this run
    life_uuid_ = uuid1();
    channel_password_ = uuid4();
    // 2. configuration
    config_ = std::make_unique<KorvelConfig>(std::nullopt, args);
    ConfigPtr cfg = config_->get();
    // 3. the event loop is attached by run_server; the worker channels authenticate here
    zmqauth_ = std::make_unique<ZapAuthenticator>(zmqctx_, channel_password_);
    // 4.
    version_ = config_->version();
    // 5. resource database (reads every tenant file now)
    resources_ = std::make_unique<KorvelResources>(*config_);
    shared_storage_ = get_shared_storage(*config_);
    // 6. log file
    log_name_ = "kws_" + cfg->node_uuid + ".log";
    log_file_ = normpath(path_join(cfg->opt_text("path_temp").value_or("."), log_name_));
    // 7.
    log({"KorvelServer starting, version=" + std::to_string(version_) + ", pid=" + std::to_string(::getpid()),
         "Node UUID: " + cfg->node_uuid});
    // 8. from here on the configuration logs through the server
    config_->set_logger(logger());
    resources_->set_logger(logger());
    shared_storage_->set_logger(logger());
    // 9. one pool per enabled language, in file order; each waits for its workers
    if (const auto* workers = cfg->map("kws_workers")) {
        for (const auto& w : *workers) {
            const auto& entry = w.value().as_object();
            if (!entry.at("enabled").as_bool()) continue;
            std::string lang(w.key());
            pools_.emplace_back(lang, std::make_unique<PoolExecutor>(zmqctx_, channel_password_, *config_, lang,
                                                                     entry.at("pool_size").as_int64(), logger()));
        }
    }
    // 10.
    start_time_ = now_seconds();
    sys_boot_time_ = now_seconds() - system_uptime_seconds();
    // 12. background thread objects, started later
    batch_fetch_thread_ = std::make_unique<BackgroundThread>("batch-fetch", nullptr);
    // 14.
    cache_cleanup_ = std::make_unique<BackgroundThread>("cache-cleanup", nullptr);
    // 15.
    kwstest_last_log_ = 0;
    // 16.
    if (cfg->opt_int("config_autoreload").value_or(0) != 0)
        config_autoreload_thread_ = std::make_unique<BackgroundThread>("config-autoreload", nullptr);
    // 17.
    post_init_.start(kPostInitDelay, [this] { post_init(); });
}

KorvelServer::~KorvelServer() {
    post_init_.cancel();
}

void KorvelServer::post_init() {
    batch_fetch_thread_->start();
    if (config_autoreload_thread_ && config_->get()->opt_int("config_autoreload").value_or(0) != 0)
        config_autoreload_thread_->start();
}

Logger KorvelServer::logger() {
    return [this](const std::vector<std::string>& messages, const LogOpts& opts) { log(messages, opts); };
}

void KorvelServer::log(const std::vector<std::string>& messages, const LogOpts& opts) {
    if (opts.debugonly && !config_->get()->kws_debug) return;
    std::string trace = opts.dotrace ? current_error_text() : std::string();
    std::string block = format_log_block(messages, trace, opts.tracedata, std::time(nullptr));
    std::lock_guard lk(log_mutex_);
    if (opts.doprint) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fflush(stdout);
    }
    int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw OSError("Cannot open log file '" + log_file_ + "': " + std::strerror(errno));
    try {
        write_all(fd, block);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

PoolExecutor* KorvelServer::pool(std::string_view lang) {
    for (auto& [name, p] : pools_)
        if (name == lang) return p.get();
    return nullptr;
}

void KorvelServer::node_storage_update_stats() {
    std::lock_guard lk(stats_lock_);
    try {
        ConfigPtr cfg = config_->get();
        boost::json::object record;
        record["life_uuid"] = life_uuid_;
        record["node_url"] = cfg->node_url;
        record["node_uuid"] = cfg->node_uuid;
        record["registered_path"] = serialize_registered_path();
        record["start_time"] = start_time_;
        record["sys_boot_time"] = sys_boot_time_;
        record["version"] = version_;
        boost::json::object stats;
        stats[cfg->node_uuid] = std::move(record);
        shared_storage_->write_thisnode(stats);
    } catch (...) {
        log({"Error in 'node_storage_update_stats':"}, {.dotrace = true});
        throw;
    }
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
        std::printf("Server log in '%s'\n", log_file_.c_str());
        std::fflush(stdout);
        // 3. and 4.
        log({"Initializing shutdown handlers"});
        if constexpr (platform::kWindows) {
            std::string event = cfg->opt_text("service_name").value_or("") + "_shutdown";
            platform::start_shutdown_event_listener(event, logger(), [this] { reactor_->post([this] { shutdown(); }); });
        } else {
            reactor_->install_signal_handler([this](int signo) {
                log({"Received " + signal_name(signo) + ", shutting down now!"});
                shutdown();
            });
            log({"Signal handler installed"});
        }
        // 5.
        register_routes(*this);
        // 6. and 7.
        std::printf("Server stats in '%s'\n", shared_storage_->thispath().c_str());
        std::fflush(stdout);
        node_storage_update_stats();
        // 8.
        if (cfg->opt_int("cache_cleanup_interval").value_or(0) != 0) {
            std::printf("Starting cache cleanup thread\n");
            std::fflush(stdout);
            cache_cleanup_->start();
        }
        // 10.
        auto threads = cfg->opt_int("server_threads");
        if (!threads || *threads < 1)
            throw ConfigError("Invalid server_threads: the request thread pool needs a positive "
                              "'server_threads' in the configuration");
        reactor_->start_request_pool(static_cast<std::size_t>(*threads));
        // 12.
        std::string key = abspath(cfg->opt_text("path_ssl_key").value_or(""));
        std::string crt = abspath(cfg->opt_text("path_ssl_crt").value_or(""));
        int port = static_cast<int>(cfg->opt_int("listen_port").value_or(0));
        reactor_->listen(*this, cfg->opt_text("listen_address").value_or("127.0.0.1"), port, key, crt);
        // 13.
        log({"Listening on port " + std::to_string(port), "korvelWS up and running!"});
    } catch (...) {
        try {
            log({"Error running korvelWS server:"}, {.dotrace = true});
        } catch (...) {
        }
        shutdown();
    }
    // 14.
    reactor_->run();
    shutdown();
}

void KorvelServer::shutdown() {
    if (shutting_down_.exchange(true)) {
        // A second trigger while the sequence runs: the first one ends the process.
        shutdown_now();
    }
    try {
        log({"Shutting down korvelWS"});
    } catch (...) {
    }
    try {
        shutdown_steps();
    } catch (...) {
        try {
            log({"Shutdown: Error in shutdown():"}, {.dotrace = true});
        } catch (...) {
        }
    }
    shutdown_now();
}

void KorvelServer::shutdown_steps() {
    // 1.
    log({"Shutdown: Unregister all exposed services"});
    registered_path_.replace_all_with_503();
    // 2.
    zmqauth_->clear_credentials();
    // 3.
    log({"Shutdown: Stopping post-init timer"});
    post_init_.cancel();
    // 5.
    log({"Shutdown: Stopping batch-fetch threads"});
    batch_fetch_thread_->do_run = false;
    batch_fetch_thread_->join();
    // 6.
    log({"Shutdown: Stopping Cache Cleanup thread"});
    cache_cleanup_->do_run = false;
    cache_cleanup_->join();
    // 7.
    log({"Shutdown: Stopping autoreload thread"});
    if (config_autoreload_thread_) {
        config_autoreload_thread_->do_run = false;
        config_autoreload_thread_->join();
    }
    // 8. - 10.
    log({"Shutdown: Read batch process list"});
    log({"Shutdown: Start batch process shutdown"});
    log({"Shutdown: Wait batch process shutdown"});
    // 11.
    log({"Shutdown: ProcessPool shutdown"});
    for (auto& [lang, p] : pools_) p->shutdown();
    // 12.
    log({"Shutdown: Reactor shutdown"});
    try {
        if (reactor_ && reactor_->running()) reactor_->stop();
    } catch (...) {
        log({"Shutdown: Error calling reactor.stop()"}, {.dotrace = true});
    }
    // 13.
    zmqauth_->stop();
    // 14.
    log({"Shutdown: Joining batch-runner threads"});
    // 15.
    const std::string& thispath = shared_storage_->thispath();
    if (::unlink(thispath.c_str()) != 0) {
        try {
            throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + thispath + "'");
        } catch (...) {
            log({"Shutdown: Error removing '" + thispath + "'"}, {.dotrace = true});
        }
    }
    // 16.
    platform::remove_com_cache_folders(logger());
}

void KorvelServer::shutdown_now() {
    // 17.
    bool debug = false;
    try {
        debug = config_->get()->kws_debug;
    } catch (...) {
    }
    if (debug) {
        try {
            log({"Shutdown: Dumping stack for remaining threads:"});
            DIR* d = ::opendir("/proc/self/task");
            if (!d) throw OSError("cannot list /proc/self/task");
            while (auto* e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::string base = std::string("/proc/self/task/") + e->d_name;
                std::string comm, wchan, stat;
                std::getline(std::ifstream(base + "/comm"), comm);
                std::getline(std::ifstream(base + "/wchan"), wchan);
                std::getline(std::ifstream(base + "/stat"), stat);
                log({std::string("Stack for thread ") + e->d_name},
                    {.tracedata = {"  name: " + comm + "\n  waiting in: " + wchan + "\n  stat: " + stat + "\n"}});
            }
            ::closedir(d);
        } catch (...) {
            try {
                log({"PANIC: Error dumping stacktrace"}, {.dotrace = true});
            } catch (...) {
            }
        }
    }
    // 18.
    try {
        for (pid_t pid : descendant_pids(::getpid())) {
            try {
                log({"Shutdown: Killing subprocess " + std::to_string(pid)});
            } catch (...) {
            }
            if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
                try {
                    throw OSError(std::string("kill: ") + std::strerror(errno));
                } catch (...) {
                    try {
                        log({"Shutdown: Error killing process " + std::to_string(pid)}, {.dotrace = true});
                    } catch (...) {
                    }
                }
            }
        }
    } catch (...) {
        try {
            log({"Shutdown: Error looking for child processes"}, {.dotrace = true});
        } catch (...) {
        }
    }
    // 19.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace korvel
