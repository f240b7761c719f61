#include "libkorvel/batch_fetcher.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "libcommon/base64.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/sysinfo.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/worker_pools.hpp"
#include "libproc0pool/process_executor.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

// Without a batch to take, the next pass comes after this pause.
constexpr double kIdlePause = 1.0;
// While memory is short no worker is started for this long.
constexpr double kMemoryPause = 5.0;
// A cancel waits this long at most for a batch worker that is still starting (seconds).
constexpr int kStartWait = 15;
// The liveness mark is refreshed this often (seconds); `node_dead_after` is far longer.
constexpr double kAlivePause = 1.0;
// A batch's end that cannot be written is tried again after a pause that grows to this.
constexpr double kEndRetryMax = 5.0;
// ... and its failure logged again after this long.
constexpr double kEndRetryLogEvery = 60.0;
// Once the fetcher stops, this many last tries.
constexpr int kEndTriesAtStop = 3;

std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : to_json(v); }

const json::value& member(const json::object& o, std::string_view key) {
    static const json::value kNull;
    const json::value* v = o.if_contains(key);
    return v ? *v : kNull;
}

const json::object& object_member(const json::object& o, std::string_view key) {
    static const json::object kEmpty;
    const json::value& v = member(o, key);
    return v.is_object() ? v.get_object() : kEmpty;
}

void set_ended(json::object& batch, const char* status) {
    batch["status"] = status;
    batch["end_time"] = now_seconds();
    batch["retcode"] = nullptr;
    batch["response"] = nullptr;
}

}  // namespace

// A runner is listed before its worker starts, so that a cancel arriving meanwhile finds it and
// waits for the start. `mu` orders the handing over of the call against a cancel: a runner
// cancelled before its call starts never starts it (starting it would restart the worker).
struct BatchFetcher::Runner {
    ServicePtr service;
    std::unique_ptr<ProcessExecutor> executor;  // set once, under mu, by the fetcher
    json::object batch;                         // the runner thread's own copy
    std::string uuid;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    std::thread thread;
    std::mutex mu;
    std::condition_variable started_cv;
    bool settled = false;  // the executor is built, or its start failed

    /// Settles a runner that will never have a worker: a cancel waiting for its start stops
    /// waiting, and the next pass reaps it.
    void give_up() {
        {
            std::lock_guard lk(mu);
            settled = true;
            done = true;
        }
        started_cv.notify_all();
    }
};

BatchFetcher::BatchFetcher(KorvelServer& server)
    : server_(server),
      alive_loop_(
          "node_alive_function", server.logger(),
          [this] {
              server_.shared_storage().mark_alive();
              return kAlivePause;
          },
          kAlivePause),
      loop_(
          "batch_fetch_function", server.logger(), [this] { return batch_fetch_function(); }, kIdlePause) {
    loop_.set_thread_name("kws-fetcher");
    alive_loop_.set_thread_name("kws-alive");
}

void BatchFetcher::start() {
    // Appends of every node cut the pause short, not only this node's own.
    server_.shared_storage().set_append_listener([this] { loop_.wake(); });
    alive_loop_.start();
    loop_.start();
}

BatchFetcher::~BatchFetcher() {
    stop();
    start_batch_shutdown();
    wait_batch_shutdown();
    join_runners();
}

double BatchFetcher::batch_fetch_function() {
    reap();
    ConfigPtr cfg = server_.config().get();
    if (!memory_enough(*cfg)) {
        server_.log({"PANIC: available memory too low to spawn a new worker process!"});
        // Not held here meanwhile: another node may have the memory to run it.
        if (RunnerPtr handed = take_handed()) put_back(handed, "memory is short");
        loop_.pause(kMemoryPause);
        return 0;
    }
    RunnerPtr runner = take_handed();
    if (!runner) {
        std::optional<json::object> batch =
            server_.shared_storage().batch_queue_acquire(server_.identity().life_uuid);
        if (!batch) return kIdlePause;
        runner = listed_runner(std::move(*batch));
    }
    json::object& batch = runner->batch;
    // A worker that cannot start must not leave its batch "running" until this node restarts.
    auto settle_failed = [&] { runner->give_up(); };
    ServicePtr service;
    try {
        service = batch_get_service(batch);
    } catch (...) {
        settle_failed();
        record_failure_noexcept(batch);
        throw;
    }
    if (!service) {
        settle_failed();
        return kIdlePause;
    }
    runner->service = service;
    std::unique_ptr<ProcessExecutor> executor;
    try {
        WorkerPools& workers = server_.workers();
        // A stopping server has cleared the channel credentials: its worker could never come
        // online, and the shutdown would wait out the whole start for nothing.
        executor = std::make_unique<ProcessExecutor>(workers.credentials(), server_.config(),
                                                     text_of(member(*service, "lang")), nullptr, WRKCLS_BATCH,
                                                     server_.logger(), [this] { return loop_.do_run(); });
    } catch (const StartCancelled&) {
        settle_failed();
        record_failure(batch);
        server_.log({"Batch '" + runner->uuid + "' not started: the server is stopping"});
        return kIdlePause;
    } catch (...) {
        settle_failed();
        record_failure(batch);
        throw;
    }
    {
        std::lock_guard lk(runner->mu);
        runner->executor = std::move(executor);
        runner->settled = true;
    }
    runner->started_cv.notify_all();
    Runner& r = *runner;
    try {
        runner->thread = std::thread([this, &r] { batch_run_thread(r); });
    } catch (...) {
        runner->done = true;
        runner->executor->shutdown_sync();
        record_failure_noexcept(batch);
        throw;
    }
    return 0;
}

bool BatchFetcher::memory_enough(const ConfigData& cfg) const {
    return available_memory() >= static_cast<std::uint64_t>(cfg.batch_spawn_min_men);
}

BatchFetcher::RunnerPtr BatchFetcher::listed_runner(json::object batch) {
    auto runner = std::make_shared<Runner>();
    list_runner(runner, batch);
    return runner;
}

void BatchFetcher::list_runner(const RunnerPtr& runner, json::object& batch) {
    runner->uuid = text_of(member(batch, "uuid"));
    runner->batch = std::move(batch);
    std::lock_guard lk(runners_mutex_);
    running_batches_.push_back(runner);
}

BatchFetcher::RunnerPtr BatchFetcher::take_handed() {
    std::lock_guard lk(handed_mu_);
    return std::exchange(handed_, nullptr);
}

void BatchFetcher::stop() {
    {
        std::lock_guard lk(stop_mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    try {
        server_.shared_storage().set_append_listener(nullptr);
    } catch (...) {
    }
    alive_loop_.stop();
    loop_.stop();
    RunnerPtr handed;
    {
        std::lock_guard lk(handed_mu_);
        closed_ = true;
        handed = std::exchange(handed_, nullptr);
    }
    if (handed) put_back(handed, "the server is stopping");
}

void BatchFetcher::record_end(const json::object& batch) {
    BaseStorage& storage = server_.shared_storage();
    // The running place that this end frees is taken again in the same pass over the queue, and
    // the batch handed to the next pass of the fetcher, which starts it: one queue rewrite less
    // per batch. Only one is handed at a time, and none while the fetcher could not start it.
    bool hand = false;
    try {
        hand = loop_.do_run() && memory_enough(*server_.config().get());
    } catch (...) {
    }
    RunnerPtr runner;
    if (hand) {
        // Made before the queue is written: after the write, only the listing can fail.
        runner = std::make_shared<Runner>();
        std::lock_guard lk(handed_mu_);
        hand = !closed_ && !handed_ && !handing_;
        if (hand) handing_ = true;
    }
    if (!hand) {
        storage.batch_queue_update(batch);
        batch_ended();
        return;
    }
    std::optional<json::object> next;
    try {
        next = storage.batch_queue_update_acquire(batch, server_.identity().life_uuid);
    } catch (...) {
        {
            std::lock_guard lk(handed_mu_);
            handing_ = false;
        }
        server_.server_log().log_noexcept({"Error writing the end of a batch with the next acquire:"},
                                          {.dotrace = true});
        // The end alone, as without the hand-over.
        storage.batch_queue_update(batch);
        batch_ended();
        return;
    }
    bool listed = false;
    if (next) {
        try {
            list_runner(runner, *next);
            listed = true;
        } catch (...) {
            if (runner->batch.empty()) runner->batch = std::move(*next);
        }
    }
    bool closed = false;
    {
        std::lock_guard lk(handed_mu_);
        handing_ = false;
        closed = closed_;
        // Listed before it is handed: a cancel arriving meanwhile finds it and waits for its start.
        if (listed && !closed) handed_ = runner;
    }
    if (next && (!listed || closed))
        put_back(runner, closed ? "the server is stopping" : "it could not be listed");
    batch_ended();
}

void BatchFetcher::put_back(const RunnerPtr& runner, const std::string& why) {
    // Taken but never started: scheduled again, for a later pass or another node.
    json::object& batch = runner->batch;
    runner->give_up();
    try {
        batch["status"] = "scheduled";
        for (const char* key : {"start_time", "node_uuid", "node_url", "node_life"}) batch[key] = nullptr;
        server_.shared_storage().batch_queue_update(batch);
        server_.log({"Batch '" + runner->uuid + "' not started: " + why + "; scheduled again"});
    } catch (...) {
        server_.server_log().log_noexcept({"Error scheduling batch '" + runner->uuid + "' again:"},
                                          {.dotrace = true});
    }
}

ServicePtr BatchFetcher::batch_get_service(json::object& batch) {
    const json::object& service = object_member(batch, "service");
    ServiceLookup lookup = server_.get_cached_service(text_of(member(service, "_path_ambiente")),
                                                      text_of(member(service, "_path_json")));
    if (!lookup.error && lookup.service) return lookup.service;
    batch["status"] = "error";
    batch["exception"] = "INVALID_SERVICE_DESCRIPTOR";
    batch["traceback"] = lookup.error.value_or("");
    batch["end_time"] = now_seconds();
    batch["retcode"] = nullptr;
    batch["response"] = nullptr;
    server_.shared_storage().batch_queue_update(batch);
    return nullptr;
}

void BatchFetcher::record_failure_noexcept(json::object& batch) {
    try {
        record_failure(batch);
    } catch (...) {
        server_.server_log().log_noexcept({"Error recording the failure of a batch:"}, {.dotrace = true});
    }
}

void BatchFetcher::record_failure(json::object& batch) {
    batch["exception"] = current_error_kind();
    batch["traceback"] = current_error_text();
    set_ended(batch, "error");
    server_.shared_storage().batch_queue_update(batch);
}

void BatchFetcher::batch_run_thread(Runner& runner) {
    json::object& batch = runner.batch;
    const json::object& service = *runner.service;
    const bool debug = server_.config().get()->kws_debug;
    bool progress_failed = false;
    try {
        server_.log({"Starting new process for batch '" + runner.uuid + "'"}, {.debugonly = true});
        std::optional<std::string> body =
            base64_decode(text_of(member(object_member(batch, "request"), "bytes")));
        if (!body) throw ValueError("the request of batch '" + runner.uuid + "' is not base64");
        const json::value& maxvalue = member(service, "batch-maxvalue");

        {
            std::lock_guard lk(runner.mu);
            if (runner.cancelled) {
                server_.log({"Batch '" + runner.uuid + "' was cancelled"}, {.debugonly = true});
                set_ended(batch, "cancelled");
                write_end(batch, runner.uuid);
                runner.done = true;
                return;
            }
            // Read here and nowhere later: the progress added below may move the batch's members.
            runner.executor->submit(service, object_member(batch, "session"), *body,
                                    object_member(batch, "resenv"));
        }
        runner.executor->progressive([&](const PXAny& result) {
            if (auto* p = std::get_if<PXProgress>(&result)) {
                server_.log({"PXProgress from batch '" + runner.uuid +
                             "' (progress=" + std::to_string(p->value) + "/" + text_of(maxvalue) + ")"},
                            {.debugonly = true});
                batch["progress"] = json::object{{"min", 0}, {"max", maxvalue}, {"value", p->value}};
            } else if (std::holds_alternative<PXTimedout>(result)) {
                server_.log({"PXTimedout from batch '" + runner.uuid + "'"}, {.debugonly = true});
                batch["status"] = "cancelled";
                // A cancelled batch ages out of the queue like every other ended batch.
                batch["end_time"] = now_seconds();
            } else if (auto* r = std::get_if<PXResult>(&result)) {
                double end = now_seconds();
                if (debug) {
                    json::object quiet = object_member(batch, "session");
                    quiet.stable_erase("auth");
                    const json::value& start = member(batch, "start_time");
                    double elapsed = start.is_number() ? end - start.to_number<double>() : 0.0;
                    server_.log({"PXResult from batch '" + runner.uuid + "':", "  Time: " + text_of(start),
                                 "  Elapsed: " + float_repr(elapsed),
                                 "  Service: " + to_json(member(batch, "service")),
                                 "  Session: " + to_json(quiet), "  Request: " + *body,
                                 "  Environ: " + to_json(member(batch, "resenv")),
                                 "  Response: " + to_json(json::array{r->status, json::string(r->body)})});
                }
                batch["exception"] = nullptr;
                batch["traceback"] = nullptr;
                batch["end_time"] = end;
                batch["retcode"] = r->status;
                batch["status"] = "finished";
                json::object response;
                if (r->status == 200) {
                    response["content-type"] = member(service, "content-type");
                    response["encoding"] = member(service, "encoding");
                } else {
                    response["content-type"] = "application/json";
                    response["encoding"] = "utf-8";
                }
                response["bytes"] = base64_encode_mime(r->body);
                batch["response"] = std::move(response);
            } else if (auto* e = std::get_if<PXError>(&result)) {
                server_.log({"PXError (" + e->name + ") from batch '" + runner.uuid + "'"},
                            {.debugonly = true, .tracedata = e->traceback_lines()});
                batch["exception"] = e->name;
                batch["traceback"] = e->traceback;
                set_ended(batch, "error");
            }
            if (runner.cancelled) {
                server_.log({"Batch '" + runner.uuid + "' was cancelled"}, {.debugonly = true});
                batch["status"] = "cancelled";
                if (member(batch, "end_time").is_null()) batch["end_time"] = now_seconds();
            }
            if (!std::holds_alternative<PXProgress>(result)) {
                write_end(batch, runner.uuid);
                return;
            }
            try {
                server_.shared_storage().batch_queue_update(batch);
            } catch (...) {
                // The next progress or the end carries it; the run goes on.
                if (!progress_failed) {
                    progress_failed = true;
                    server_.server_log().log_noexcept(
                        {"Error writing the progress of batch '" + runner.uuid + "':"}, {.dotrace = true});
                }
            }
        });
    } catch (...) {
        server_.server_log().log_noexcept(
            {"Exception in 'batch_run_thread' calling '" + text_of(member(service, "_path_json")) + "':"},
            {.dotrace = true});
        try {
            batch["exception"] = current_error_kind();
            batch["traceback"] = current_error_text();
            set_ended(batch, "error");
        } catch (...) {
        }
        write_end(batch, runner.uuid);
    }
    runner.done = true;
}

bool BatchFetcher::stopped_within(double seconds) {
    std::unique_lock lk(stop_mu_);
    return stop_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stopping_; });
}

void BatchFetcher::write_end(const json::object& batch, const std::string& uuid) {
    using clock = std::chrono::steady_clock;
    const auto first = clock::now();
    std::optional<clock::time_point> logged;
    double pause = 0.05;
    int tries_at_stop = 0;
    for (;;) {
        try {
            if (!logged) {
                record_end(batch);
            } else {
                // Without the hand-over, whose own failure would be logged at every try.
                server_.shared_storage().batch_queue_update(batch);
                batch_ended();
            }
            if (logged) {
                double waited = std::chrono::duration<double>(clock::now() - first).count();
                server_.log(
                    {"The end of batch '" + uuid + "' was written after " + float_repr(waited) + " s"});
            }
            return;
        } catch (...) {
            if (!logged || clock::now() - *logged >= std::chrono::duration<double>(kEndRetryLogEvery)) {
                logged = clock::now();
                server_.server_log().log_noexcept(
                    {"Error writing the end of batch '" + uuid + "'; it is kept and written again:"},
                    {.dotrace = true});
            }
        }
        bool stopping = false;
        {
            std::lock_guard lk(stop_mu_);
            stopping = stopping_;
        }
        if (stopping && ++tries_at_stop >= kEndTriesAtStop) {
            server_.server_log().log_noexcept({"Shutdown: the end of batch '" + uuid +
                                               "' could not be written; a restart marks it \"killed\""});
            batch_ended();
            return;
        }
        if (stopping)
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        else
            stopped_within(pause);
        pause = std::min(pause * 2, kEndRetryMax);
    }
}

void BatchFetcher::batch_ended() {
    // A running place of the queue is free again: where a running limit held the fetcher back,
    // the next batch starts now instead of after the pause (the worker's own end comes later).
    loop_.wake();
}

void BatchFetcher::reap() {
    std::vector<RunnerPtr> ended;
    {
        std::lock_guard lk(runners_mutex_);
        std::erase_if(running_batches_, [&](const RunnerPtr& r) {
            if (!r->done) return false;
            ended.push_back(r);
            return true;
        });
    }
    for (auto& r : ended)
        if (r->thread.joinable()) r->thread.join();
}

std::vector<BatchFetcher::RunnerPtr> BatchFetcher::snapshot() {
    std::lock_guard lk(runners_mutex_);
    return running_batches_;
}

bool BatchFetcher::batch_kill(const std::string& uuid) {
    server_.log({"Entering batch_kill (batch_uuid=" + uuid + ")"}, {.debugonly = true});
    bool killed = false;
    try {
        // Handed over and not started: it ends here, without a worker.
        RunnerPtr handed;
        {
            std::lock_guard lk(handed_mu_);
            if (handed_ && handed_->uuid == uuid) handed = std::exchange(handed_, nullptr);
        }
        if (handed) {
            handed->give_up();
            set_ended(handed->batch, "cancelled");
            server_.shared_storage().batch_queue_update(handed->batch);
            killed = true;
        }
    } catch (...) {
        server_.server_log().log_noexcept({"Error in 'batch_kill':"}, {.dotrace = true});
    }
    if (killed) {
        server_.server_log().log_noexcept({"Leaving batch_kill (batch_uuid=" + uuid + ")"},
                                          {.debugonly = true});
        return true;
    }
    try {
        for (const RunnerPtr& r : snapshot()) {
            if (r->uuid != uuid || r->done) continue;
            ProcessExecutor* executor = nullptr;
            {
                std::unique_lock lk(r->mu);
                // The fetcher may still be starting its worker (up to about 5 s).
                r->started_cv.wait_for(lk, std::chrono::seconds(kStartWait), [&] { return r->settled; });
                if (!r->executor) break;
                r->cancelled = true;
                executor = r->executor.get();
            }
            executor->shutdown_sync();
            killed = true;
            break;
        }
    } catch (...) {
        server_.server_log().log_noexcept({"Error in 'batch_kill':"}, {.dotrace = true});
        killed = false;
    }
    server_.server_log().log_noexcept({"Leaving batch_kill (batch_uuid=" + uuid + ")"}, {.debugonly = true});
    return killed;
}

std::size_t BatchFetcher::start_batch_shutdown() {
    std::vector<RunnerPtr> runners = snapshot();
    for (const RunnerPtr& r : runners)
        if (r->executor) r->executor->shutdown_start();
    return runners.size();
}

void BatchFetcher::wait_batch_shutdown() {
    for (const RunnerPtr& r : snapshot())
        if (r->executor) r->executor->shutdown_wait();
}

void BatchFetcher::join_runners() {
    std::vector<RunnerPtr> runners;
    {
        std::lock_guard lk(runners_mutex_);
        runners.swap(running_batches_);
    }
    for (const RunnerPtr& r : runners)
        if (r->thread.joinable()) r->thread.join();
}

}  // namespace korvel
