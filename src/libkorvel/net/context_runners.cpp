#include "libkorvel/net/context_runners.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <optional>

#include "libcommon/errors.hpp"

namespace korvel::net {

namespace asio = boost::asio;

// The default concurrency hint: while a hand-over is under way, two threads run the context.
struct ContextRunners::Slot {
    ContextRunners* owner = nullptr;
    asio::io_context context;
    // Asio makes a context's reactor (an epoll, an eventfd and a timerfd) when the first socket or
    // timer of that context is made. A timer here makes it with the context, so the descriptors
    // the node holds are fixed from the start, and a connection that reaches an unused context
    // at the descriptor limit does not fail for want of three more.
    asio::steady_timer reactor_made{context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::mutex mu;
    std::uint64_t turn = 0;  ///< bumped at each hand-over: the runner that waited lost its turn
    bool waiting = false;    ///< the runner whose turn it is runs a waiting step
    Clock::time_point since;
};

thread_local ContextRunners::Slot* ContextRunners::current_ = nullptr;
thread_local std::uint64_t ContextRunners::current_turn_ = 0;
thread_local bool ContextRunners::handed_over_ = false;

namespace {

// A watcher that found no step waiting for this long sleeps until the next one begins.
constexpr auto kWatcherRest = std::chrono::seconds(1);

}  // namespace

ContextRunners::ContextRunners(std::size_t contexts, std::size_t spares, std::chrono::milliseconds patience)
    : patience_(patience) {
    for (std::size_t i = 0; i < contexts; ++i) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->owner = this;
        slots_.back()->work.emplace(slots_.back()->context.get_executor());
    }
    try {
        for (auto& s : slots_) threads_.emplace_back([this, slot = s.get()] { run(slot); });
        for (std::size_t i = 0; i < spares; ++i) threads_.emplace_back([this] { run(nullptr); });
        threads_.emplace_back([this] { watch(); });
    } catch (...) {
        // A thread that could not start fails the start; those that did are ended first.
        stop_and_join();
        throw;
    }
}

ContextRunners::~ContextRunners() { stop_and_join(); }

void ContextRunners::stop_and_join() {
    stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

std::vector<asio::io_context*> ContextRunners::contexts() {
    std::vector<asio::io_context*> out;
    for (auto& s : slots_) out.push_back(&s->context);
    return out;
}

void ContextRunners::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    spare_cv_.notify_all();
    watch_cv_.notify_all();
    for (auto& s : slots_) s->context.stop();
}

void ContextRunners::run(Slot* slot) {
    ::pthread_setname_np(::pthread_self(), "kws-request");
    while (true) {
        if (!slot) slot = next_turn();
        if (!slot) return;
        {
            std::lock_guard sl(slot->mu);
            current_turn_ = slot->turn;
        }
        serve(*slot);
        slot = nullptr;
    }
}

void ContextRunners::serve(Slot& slot) {
    current_ = &slot;
    handed_over_ = false;
    while (!handed_over_) {
        try {
            if (slot.context.run_one() == 0) break;  // stopped
        } catch (...) {
            // A connection whose handler failed is dropped with it; the thread goes on serving
            // the others.
            std::fprintf(stderr, "request thread: %s\n", current_error_text().c_str());
        }
    }
    current_ = nullptr;
    // What the last handler started and what completed at once (a write that fitted the socket)
    // went to this thread's own queue, which Asio hands to the context after the handler without
    // waking anyone: this thread leaves, so the thread that runs the context now is woken for it.
    if (handed_over_) asio::post(slot.context, [] {});
}

ContextRunners::Slot* ContextRunners::next_turn() {
    std::unique_lock lk(mu_);
    ++idle_spares_;
    spare_cv_.wait(lk, [&] { return stopping_ || !handovers_.empty(); });
    --idle_spares_;
    if (stopping_) return nullptr;
    Slot* slot = handovers_.front();
    handovers_.pop_front();
    return slot;
}

bool ContextRunners::any_step_waiting() {
    for (auto& s : slots_) {
        std::lock_guard sl(s->mu);
        if (s->waiting) return true;
    }
    return false;
}

void ContextRunners::watch() {
    ::pthread_setname_np(::pthread_self(), "kws-handover");
    std::unique_lock lk(mu_);
    auto last_seen = Clock::now();
    while (!stopping_) {
        if (Clock::now() - last_seen > kWatcherRest) {
            // A step that begins now sees the flag, or is seen by the look that follows it.
            watcher_asleep_ = true;
            lk.unlock();
            bool waiting = any_step_waiting();
            lk.lock();
            if (!waiting) watch_cv_.wait(lk, [&] { return stopping_ || !watcher_asleep_; });
            watcher_asleep_ = false;
            last_seen = Clock::now();
            continue;
        }
        watch_cv_.wait_for(lk, patience_ / 2);
        if (stopping_) break;
        lk.unlock();
        auto now = Clock::now();
        for (auto& s : slots_) {
            std::lock_guard sl(s->mu);
            if (!s->waiting) continue;
            last_seen = now;
            if (now - s->since < patience_) continue;
            std::lock_guard g(mu_);
            // Only for a spare that is free: otherwise the context waits with its runner, as a
            // pool with every thread taken would, and is looked at again at the next tick.
            if (idle_spares_ <= handovers_.size()) continue;
            ++s->turn;
            s->waiting = false;
            handovers_.push_back(s.get());
            spare_cv_.notify_one();
        }
        lk.lock();
    }
}

WaitingStep::WaitingStep() {
    ContextRunners::Slot* slot = ContextRunners::current_;
    if (!slot) return;
    {
        std::lock_guard sl(slot->mu);
        if (slot->turn != ContextRunners::current_turn_) return;
        slot->waiting = true;
        slot->since = ContextRunners::Clock::now();
    }
    ContextRunners* owner = slot->owner;
    if (owner->watcher_asleep_.load()) {
        {
            std::lock_guard lk(owner->mu_);
            owner->watcher_asleep_ = false;
        }
        owner->watch_cv_.notify_one();
    }
}

WaitingStep::~WaitingStep() {
    ContextRunners::Slot* slot = ContextRunners::current_;
    if (!slot) return;
    std::lock_guard sl(slot->mu);
    if (slot->turn == ContextRunners::current_turn_)
        slot->waiting = false;
    else
        ContextRunners::handed_over_ = true;  // a spare runs the context: this thread becomes one
}

}  // namespace korvel::net
