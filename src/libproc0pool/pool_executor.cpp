#include "libproc0pool/pool_executor.hpp"

#include "libcommon/errors.hpp"
#include "libcommon/event_counts.hpp"
#include "libcommon/sysinfo.hpp"

namespace korvel {

// ---- PoolCall ----------------------------------------------------------------------------

PoolCall::PoolCall(PoolCall&& other) noexcept
    : executor_(other.executor_), shutdown_(std::move(other.shutdown_)), consumed_(other.consumed_) {
    other.executor_ = nullptr;
    other.consumed_ = true;
}

PoolCall::~PoolCall() {
    if (executor_ && !consumed_) executor_->abandon();
}

void PoolCall::progressive(const PXCallback& on_result) {
    if (consumed_) throw RuntimeError("The results of this worker call have already been read");
    consumed_ = true;
    if (executor_)
        executor_->progressive(on_result);
    else
        shutdown_.progressive(on_result);
}

PXAny PoolCall::result() {
    if (consumed_) throw RuntimeError("The results of this worker call have already been read");
    consumed_ = true;
    return executor_ ? executor_->result() : shutdown_.result();
}

// ---- PoolExecutor ------------------------------------------------------------------------

PoolExecutor::PoolExecutor(std::shared_ptr<const ChannelCredentials> credentials, KorvelConfig& config,
                           std::string lang, std::optional<std::int64_t> max_workers, Logger log)
    : lang_(std::move(lang)) {
    std::int64_t n = max_workers ? *max_workers : static_cast<std::int64_t>(processor_count());
    for (std::int64_t i = 0; i < n; ++i)
        executors_.push_back(
            std::make_unique<ProcessExecutor>(credentials, config, lang_, condition_, WRKCLS_POOLED, log));
    watch_ = std::make_unique<WorkerWatch>(executors_);
}

PoolExecutor::~PoolExecutor() {
    {
        std::lock_guard lk(condition_->mutex);
        do_run_ = false;
        condition_->cv.notify_all();
    }
    // No worker is started again once the watcher has gone; the executors' destructors kill
    // whatever is left of their workers.
    watch_.reset();
    executors_.clear();
}

void PoolExecutor::notify_one() {
    std::lock_guard lk(condition_->mutex);
    condition_->cv.notify_one();
}

PoolCall PoolExecutor::submit(const boost::json::object& service, const boost::json::object& session,
                              std::string_view body, const boost::json::object& resenv) {
    ProcessExecutor* chosen = nullptr;
    {
        // The scan and the decision to wait happen under the condition's mutex, and every
        // release of a run lock wakes a waiter under it: no caller sleeps while a worker is free.
        event_counts::PoolWait waiting(lang_);
        std::unique_lock lk(condition_->mutex);
        while (do_run_ && !executors_.empty()) {
            for (auto& ex : executors_) {
                if (ex->try_lock_run()) {
                    chosen = ex.get();
                    break;
                }
            }
            if (chosen) break;
            condition_->cv.wait(lk);
        }
    }
    // A pool without workers could never serve the call; it answers like a stopping pool.
    if (!chosen) return PoolCall(PXServerShutdown());
    try {
        chosen->submit(service, session, body, resenv);
    } catch (...) {
        chosen->unlock_run();
        notify_one();
        throw;
    }
    return PoolCall(*chosen);
}

void PoolExecutor::shutdown() {
    {
        std::lock_guard lk(condition_->mutex);
        do_run_ = false;
        condition_->cv.notify_all();
    }
    watch_->stop();
    for (auto& ex : executors_) ex->shutdown_start();
    for (auto& ex : executors_) ex->shutdown_wait();
    std::lock_guard lk(condition_->mutex);
    condition_->cv.notify_all();
}

void PoolExecutor::restart() {
    for (auto& ex : executors_) ex->restart();
}

void PoolExecutor::graceful() {
    std::lock_guard g(gracefullock_);
    for (auto& ex : executors_) {
        ex->mark_graceful();
        if (!ex->try_lock_run()) continue;  // busy: its call's closing steps restart it
        try {
            ex->restart();
        } catch (...) {
            ex->unlock_run();
            notify_one();
            throw;
        }
        ex->unlock_run();
        notify_one();
    }
}

}  // namespace korvel
