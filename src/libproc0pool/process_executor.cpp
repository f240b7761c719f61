#include "libproc0pool/process_executor.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libcommon/child_process.hpp"
#include "libcommon/child_reaper.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/event_counts.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/scope_guard.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkwsproto/kwsproto.hpp"

extern char** environ;

namespace korvel {
namespace json = boost::json;

namespace {

std::string pid_text(pid_t p) { return std::to_string(p); }

// A log call that carries the trace of the failure being handled.
const LogOpts kWithTrace = [] {
    LogOpts o;
    o.dotrace = true;
    return o;
}();

double number_or(const json::value* v, double fallback) {
    if (!v) return fallback;
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_double()) return v->get_double();
    return fallback;
}

std::map<std::string, std::string> own_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

// The printed form of a registered action, for the log.
std::string printed(const std::vector<std::string>& action) {
    std::string out = "[";
    for (size_t i = 0; i < action.size(); ++i) {
        if (i) out += ", ";
        out += json_quote(action[i]);
    }
    return out + "]";
}

void remove_empty_folder(const std::string& path) {
    if (::rmdir(path.c_str()) != 0) throw OSError("Cannot remove '" + path + "': " + std::strerror(errno));
}

}  // namespace

ProcessExecutor::ProcessExecutor(std::shared_ptr<const ChannelCredentials> credentials, KorvelConfig& config,
                                 std::string lang, std::shared_ptr<PoolCondition> condition,
                                 std::string_view wrkcls, Logger log, KeepStarting keep_starting)
    : credentials_(std::move(credentials)),
      config_(config),
      lang_(std::move(lang)),
      pooled_(wrkcls == WRKCLS_POOLED),
      condition_(std::move(condition)),
      log_(std::move(log)),
      keep_starting_(std::move(keep_starting)) {
    if (wrkcls != WRKCLS_POOLED && wrkcls != WRKCLS_BATCH)
        throw ValueError("Invalid worker class '" + std::string(wrkcls) + "'");
    initialize();
}

ProcessExecutor::~ProcessExecutor() {
    shutdown_started_ = true;
    shutdown_wait();
    // Dropping the channel kills what is left of the worker's tree.
}

void ProcessExecutor::log(const std::vector<std::string>& messages, const LogOpts& opts) const {
    // Called from destructors and cleanup loops: a log that cannot be written must not end them.
    try {
        if (log_)
            log_(messages, opts);
        else
            config_.log(messages, opts);
    } catch (...) {
    }
}

std::shared_ptr<ParentContext> ProcessExecutor::channel() const {
    std::lock_guard lk(state_mu_);
    return ctx_;
}

bool ProcessExecutor::process_running() const {
    auto ch = channel();
    return ch && ch->proc().running();
}

void ProcessExecutor::initialize() {
    if (shutdown_started_) return;
    // Cleared before the configuration is read: a graceful restart asked for from now on is for a
    // configuration this start may not have seen, and must survive it.
    graceful_ = false;
    ConfigPtr cfg = config_.get();
    const json::object* workers = cfg->kws_workers.map;
    const json::value* entry = workers ? workers->if_contains(lang_) : nullptr;
    if (!entry || !entry->is_object()) throw KeyError("No worker entry for language '" + lang_ + "'");
    const json::object& wrkconf = entry->get_object();

    std::map<std::string, std::string> env = own_environment();
    if (const json::value* extra = wrkconf.if_contains("environ"); extra && extra->is_object()) {
        for (const auto& kv : extra->get_object()) {
            if (!kv.value().is_string())
                throw TypeError("Invalid value of environment variable '" + std::string(kv.key()) +
                                "' of worker '" + lang_ + "': must be a text");
            env.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
        }
    }
    env["KWS_CONFIG_FILE"] = config_.config_file();

    const char* cmd_key = pooled_ ? "pooled_cmd" : "batch_cmd";
    const json::value* cmdv = wrkconf.if_contains(cmd_key);
    if (!cmdv || !cmdv->is_array() || cmdv->get_array().empty())
        throw TypeError("Invalid '" + std::string(cmd_key) + "' of worker '" + lang_ + "'");
    std::vector<std::string> cmd;
    for (const auto& a : cmdv->get_array()) {
        if (!a.is_string())
            throw TypeError("Invalid '" + std::string(cmd_key) + "' of worker '" + lang_ +
                            "': must be texts");
        cmd.emplace_back(a.get_string());
    }

    auto ch = std::make_shared<ParentContext>(credentials_, std::move(cmd), std::move(env), PortRange{},
                                              cfg->worker_max_message_size);
    // Refused handshakes are logged as the channel's monitor reports them, once each.
    ch->on_notice([this](const std::string& text) { log({text}); });
    childpid_ = ch->proc().pid();
    event_counts::worker(lang_, wrkcls(), event_counts::WorkerEvent::kStart);
    {
        std::lock_guard lk(state_mu_);
        wrkconf_ = wrkconf;
        ctx_ = ch;
        ++generation_;
        exit_seen_ = false;
    }
    ring();
    bool up = false;
    try {
        up = waitonline();
    } catch (const StartCancelled&) {
        // Dropping the channel kills the worker and its tree.
        std::shared_ptr<ParentContext> dropped;
        {
            std::lock_guard lk(state_mu_);
            dropped = std::move(ctx_);
        }
        throw;
    }
    online_ = up;
    if (!up) graceful_ = true;
}

bool ProcessExecutor::waitonline(double limit) {
    auto ch = channel();
    pid_t pid = childpid_;
    double start = now_seconds();
    const double slice = keep_starting_ ? 0.1 : 0.5;
    try {
        while (true) {
            auto got = ch->recv_watching(slice, false, true);
            if (got.refused) {
                // Trying again would not change the handler's mind: the start fails now.
                log({"Worker process " + pid_text(pid) + " failed to go online: its channel refused it (" +
                     *got.refused + ")"});
                return false;
            }
            if (got.process_ended) {
                log({"Worker process " + pid_text(pid) + " died unexpectedly"});
                return false;
            }
            if (auto frame = got.frame) {
                if (is_online(*frame)) {
                    log({"Worker process " + pid_text(pid) + " successfully initialized"});
                    return true;
                }
                if (auto tb = read_traceback(*frame)) {
                    log({"Worker process " + pid_text(pid) + " died with error " + (*tb)[0] + ":\n" +
                         (tb->size() > 1 ? (*tb)[1] : std::string())});
                    return false;
                }
                if (auto reg = read_register(*frame)) {
                    std::lock_guard lk(state_mu_);
                    cleanup_reg_.push_back(std::move(*reg));
                }
            }
            if (now_seconds() > start + limit) {
                log({"Worker process " + pid_text(pid) + " failed to go online in " +
                     std::to_string(static_cast<long long>(limit)) + " seconds"});
                return false;
            }
            if (keep_starting_ && !keep_starting_()) {
                log({"Worker process " + pid_text(pid) + " is not waited for: its start was called off"});
                throw StartCancelled("The start of worker process " + pid_text(pid) + " was called off");
            }
        }
    } catch (const StartCancelled&) {
        throw;
    } catch (...) {
        log({"Worker process " + pid_text(pid) + " died with error " + current_error_kind() + ":"},
            kWithTrace);
        return false;
    }
}

bool ProcessExecutor::process_usable() const {
    auto ch = channel();
    if (!ch || exit_seen_) return false;
    // A watched process's end is learnt from the watcher, not asked for at every call.
    return bell_ ? !ch->proc().exited() : ch->proc().running();
}

void ProcessExecutor::submit(const json::object& service, const json::object& session, std::string_view body,
                             const json::object& resenv) {
    if (!process_usable()) restart();
    write_submit_json(submit_json_, service, session, resenv);
    double timeout = number_or(service.if_contains("worker-timeout"), config_.get()->worker_timeout);
    double start = now_seconds();
    auto ch = channel();
    {
        std::lock_guard lk(state_mu_);
        start_time_ = start;
        worker_timeout_ = timeout;
    }
    if (!ch) return;  // a shutdown has begun: the call ends with an error result
    // The channel takes nothing while its worker is not connected; rather than wait for ever,
    // give up when the worker dies or the call's time is over, and let the call end that way:
    // its first receive reports it.
    double deadline = start + timeout + 3;
    while (!ch->send_multipart({SUBMIT, submit_json_, body}, 0.5)) {
        if (!ch->proc().running() || now_seconds() > deadline) return;
    }
}

void ProcessExecutor::progressive(const PXCallback& on_result) {
    std::shared_ptr<ParentContext> ch;
    double deadline;
    {
        std::lock_guard lk(state_mu_);
        ch = ctx_;
        deadline = start_time_ + worker_timeout_ + 3;
    }
    pid_t pid = childpid_;
    bool call_ended = false;
    bool closed = false;
    // A consumer that stops early (its callback threw) still gets the closing steps; the worker
    // may still be busy with the call, so it is restarted.
    ScopeGuard abandon_guard([&] {
        if (closed) return;
        if (!call_ended) graceful_ = true;
        try {
            closing_steps();
        } catch (...) {
            log({"Error in the closing steps of a worker call:"}, kWithTrace);
        }
    });

    while (!call_ended) {
        // What this pass delivers: a progress value, the end of the call, or both.
        std::vector<PXAny> out;
        auto end_with = [&](PXAny r) {
            graceful_ = true;
            out.push_back(std::move(r));
            call_ended = true;
        };
        auto broken = [&] {
            event_counts::worker(lang_, wrkcls(), event_counts::WorkerEvent::kCrash);
            return PXError{"BrokenProcess",
                           json::array{"Worker process " + pid_text(pid) + " died unexpectedly\n"}};
        };
        // The worker's connection dropped (libzmq drops one that sends a frame over the bound
        // without a word) or a message broke the bound: the call cannot be answered any more.
        auto channel_failed = [&](const std::string& what) {
            std::string text = "Worker process " + pid_text(pid) + ": " + what;
            log({text + "; the worker is restarted"});
            return PXError{"ChannelError", json::string(text + "\n")};
        };
        auto dropped = [&] {
            return channel_failed("its channel's connection dropped during the call (a frame over " +
                                  std::to_string(config_.get()->worker_max_message_size) +
                                  " bytes, or the worker closed it)");
        };
        try {
            if (!ch) throw RuntimeError("The channel of worker process " + pid_text(pid) + " is closed");
            // The process is watched in the same poll: what it sent before it ended is still read.
            auto got = ch->recv_watching(1.0);
            auto frame = got.frame;
            if (!frame) {
                if (got.process_ended)
                    end_with(broken());
                else if (got.dropped)
                    end_with(dropped());
                else if (got.too_large)
                    end_with(channel_failed(*got.too_large));
            } else if (auto code = read_retcode(*frame)) {
                if (*code != 200) graceful_ = true;
                // The body follows at once; wait for it only while the worker lives and the call
                // has time left.
                double body_deadline = std::max(deadline, now_seconds() + 1.0);
                while (!call_ended) {
                    // A body sent as several frames of one message comes whole, joined.
                    auto body = ch->recv_watching(1.0, true);
                    if (body.frame) {
                        out.push_back(PXResult{*code, std::string(*body.frame)});
                        call_ended = true;
                    } else if (body.process_ended) {
                        end_with(broken());
                    } else if (body.dropped) {
                        end_with(dropped());
                    } else if (body.too_large) {
                        end_with(channel_failed(*body.too_large));
                    } else if (now_seconds() > body_deadline) {
                        end_with(PXTimedout{});
                    }
                }
            } else if (auto reg = read_register(*frame)) {
                std::lock_guard lk(state_mu_);
                cleanup_reg_.push_back(std::move(*reg));
            } else if (auto progress = read_progress(*frame)) {
                out.push_back(PXProgress{*progress});
            } else if (is_timedout(*frame)) {
                end_with(PXTimedout{});
            } else if (auto tb = read_traceback(*frame)) {
                end_with(PXError{(*tb)[0], json::string(tb->size() > 1 ? (*tb)[1] : std::string())});
            }
            if (!call_ended && now_seconds() > deadline) end_with(PXTimedout{});
        } catch (...) {
            end_with(PXError{current_error_kind(), json::string(current_error_text())});
        }
        for (const auto& r : out) on_result(r);
    }
    closed = true;
    closing_steps();
}

PXAny ProcessExecutor::result() {
    PXAny last = PXTimedout{};
    progressive([&](const PXAny& r) {
        if (!std::holds_alternative<PXProgress>(r)) last = r;
    });
    return last;
}

void ProcessExecutor::closing_steps() {
    std::exception_ptr failure;
    try {
        if (pooled_) {
            if (graceful_) restart();
        } else {
            shutdown();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Whether or not the restart worked, the executor goes back to the pool: its next submit
    // starts a process again, and that caller sees a failing start.
    unlock_run();
    // The watcher found the process ended while this call ran and left it to us: it is idle now.
    if (exit_seen_) ring();
    // A graceful restart asked for while this call was closing found the worker busy and left
    // only its mark: carry it out now, unless another caller has taken the worker meanwhile (its
    // own closing steps will then).
    if (pooled_ && !failure && graceful_ && !shutdown_started_ && try_lock_run()) {
        try {
            restart();
        } catch (...) {
            failure = std::current_exception();
        }
        unlock_run();
    }
    notify_one_waiter();
    if (failure) std::rethrow_exception(failure);
}

void ProcessExecutor::abandon() noexcept {
    graceful_ = true;
    try {
        closing_steps();
    } catch (...) {
        try {
            log({"Error in the closing steps of a worker call:"}, kWithTrace);
        } catch (...) {
        }
    }
}

void ProcessExecutor::notify_one_waiter() {
    if (!condition_) return;
    std::lock_guard lk(condition_->mutex);
    condition_->cv.notify_one();
}

void ProcessExecutor::terminate() {
    pid_t worker = childpid_;
    log({"Sending SHUTDOWN to the worker process " + pid_text(worker)});
    auto ch = channel();
    // The worker and its tree: its descendants, and those of its session that were re-parented
    // here when their parents died (also when the worker itself has died). Each is named by a
    // pidfd from here on, so that no reused pid is ever signalled.
    std::vector<ProcessHandle> tree;
    if (ch) tree = open_handles(tree_to_end(ch->proc().pid()));
    const bool worker_alive = ch && ch->proc().running();
    std::vector<pid_t> pids;
    if (worker_alive) pids.push_back(worker);
    for (const auto& h : tree) pids.push_back(h.pid());
    auto handle_of = [&](pid_t p) -> const ProcessHandle* {
        for (const auto& h : tree)
            if (h.pid() == p) return &h;
        return nullptr;
    };
    // The worker itself is reaped through its process object.
    auto alive = [&](pid_t p) {
        if (p == worker) return ch->proc().running();
        const ProcessHandle* h = handle_of(p);
        return h && h->alive();
    };
    auto signal = [&](pid_t p, int sig) {
        if (p == worker) {
            sig == SIGTERM ? ch->proc().terminate() : ch->proc().kill();
        } else if (const ProcessHandle* h = handle_of(p)) {
            h->signal(sig);
        }
    };
    auto left = wait_until_gone(pids, 1.0, alive);
    if (!left.empty()) {
        for (pid_t p : left) {
            log({"Process " + pid_text(p) + " (worker " + pid_text(worker) +
                 ") is still alive after SHUTDOWN message, terminating..."});
            signal(p, SIGTERM);
        }
        left = wait_until_gone(left, 1.0, alive);
    }
    if (!left.empty()) {
        for (pid_t p : left) {
            log({"Process " + pid_text(p) + " (worker " + pid_text(worker) +
                 ") is still alive after terminate, killing..."});
            signal(p, SIGKILL);
        }
        left = wait_until_gone(left, 1.0, alive);
        for (pid_t p : left)
            log({"Process " + pid_text(p) + " (worker " + pid_text(worker) +
                 ") is still alive after kill, giving up..."});
    }
    // Those of the tree that were re-parented here are collected now, not left as zombies.
    if (!tree.empty()) reap_orphans();
    log({"Running registered cleanup actions for process " + pid_text(worker)});
    run_cleanup_actions();
    {
        std::lock_guard lk(state_mu_);
        start_time_ = 0;
        worker_timeout_ = 0;
        ctx_.reset();
        if (ch) ++generation_;
    }
    if (ch) ring();
}

void ProcessExecutor::run_cleanup_actions() {
    bool debug = config_.get()->kws_debug;
    while (true) {
        std::vector<std::string> action;
        {
            std::lock_guard lk(state_mu_);
            if (cleanup_reg_.empty()) break;
            action = std::move(cleanup_reg_.back());
            cleanup_reg_.pop_back();
        }
        try {
            if (action.size() != 2) {
                log({"Invalid action in registered cleanup:", printed(action)});
                continue;
            }
            const std::string& cls = action[0];
            const std::string& value = action[1];
            if (!is_valid_utf8(cls) || !is_valid_utf8(value))
                throw KorvelError("UnicodeDecodeError",
                                  "'utf-8' codec can't decode the cleanup action " + printed(action));
            if (cls == "win32com.__gen_path__") {
                if (is_directory(value)) {
                    log({"Removing win32com.__gen_path__ '" + value + "'"});
                    try {
                        remove_empty_folder(value);
                        std::string trimmed = value;
                        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
                        remove_empty_folder(dirname_of(trimmed));
                    } catch (...) {
                        log({"Error removing win32com.__gen_path__ in '" + value + "':"}, kWithTrace);
                    }
                }
            } else if (debug) {
                log({"Skip registered cleanup '" + cls + "' on '" + value +
                     "' because kws_debug is enabled"});
            } else if (cls == "delete") {
                if (is_regular_file(value)) {
                    log({"Removing file '" + value + "'"});
                    if (::unlink(value.c_str()) != 0 && errno != ENOENT)
                        throw OSError("Cannot remove '" + value + "': " + std::strerror(errno));
                }
            } else if (cls == "deltree") {
                if (is_directory(value)) {
                    log({"Removing folder '" + value + "'"});
                    std::filesystem::remove_all(value);
                }
            } else {
                log({"Unknown cleanup action class '" + cls + "' with value '" + value + "'"});
            }
        } catch (...) {
            log({"Error running registered cleanup actions:"}, kWithTrace);
        }
    }
}

void ProcessExecutor::restart() {
    std::lock_guard lk(proclock_);
    event_counts::worker(lang_, wrkcls(), event_counts::WorkerEvent::kRestart);
    terminate();
    initialize();
}

void ProcessExecutor::restart_ended(std::uint64_t generation) {
    std::lock_guard lk(proclock_);
    {
        // Someone restarted it meanwhile: that process is not the one that ended.
        std::lock_guard st(state_mu_);
        if (generation != generation_) return;
    }
    log({"Worker process " + pid_text(childpid_) + " died unexpectedly"});
    event_counts::worker(lang_, wrkcls(), event_counts::WorkerEvent::kCrash);
    terminate();
    initialize();
}

void ProcessExecutor::watch_with(std::shared_ptr<WakeFd> bell) { bell_ = std::move(bell); }

void ProcessExecutor::ring() const {
    if (bell_) bell_->ring();
}

std::uint64_t ProcessExecutor::process_generation() const {
    std::lock_guard lk(state_mu_);
    return generation_;
}

UniqueFd ProcessExecutor::process_handle() const {
    auto ch = channel();
    return ch ? ch->proc().dup_pidfd() : UniqueFd();
}

bool ProcessExecutor::process_ended(std::uint64_t generation) noexcept {
    {
        std::lock_guard lk(state_mu_);
        if (generation != generation_) return true;
        exit_seen_ = true;
    }
    if (shutdown_started_) return true;
    // Busy: the running call sees the end in its own poll; its closing steps ring when done.
    if (!try_lock_run()) return false;
    try {
        restart_ended(generation);
    } catch (...) {
        log({"Error restarting worker process " + pid_text(childpid_) + ":"}, kWithTrace);
    }
    unlock_run();
    notify_one_waiter();
    return true;
}

void ProcessExecutor::shutdown() {
    std::lock_guard lk(proclock_);
    terminate();
}

void ProcessExecutor::shutdown_sync() { shutdown(); }

void ProcessExecutor::shutdown_start() {
    std::lock_guard lk(shutdown_mu_);
    if (shutdown_thread_) return;
    shutdown_started_ = true;
    shutdown_thread_.emplace([this] {
        try {
            shutdown();
        } catch (...) {
            try {
                log({"Error shutting down worker process " + pid_text(childpid_) + ":"}, kWithTrace);
            } catch (...) {
            }
        }
    });
}

void ProcessExecutor::shutdown_wait() {
    std::lock_guard lk(shutdown_mu_);
    if (shutdown_thread_ && shutdown_thread_->joinable()) shutdown_thread_->join();
}

}  // namespace korvel
