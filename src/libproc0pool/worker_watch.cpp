#include "libproc0pool/worker_watch.hpp"

#include <poll.h>

#include <cerrno>

namespace korvel {
namespace {

// How soon the channels are looked at again (one that was busy, a connection turned away).
constexpr int kRecheckMs = 50;

}  // namespace

WorkerWatch::WorkerWatch(const std::vector<std::unique_ptr<ProcessExecutor>>& executors)
    : bell_(std::make_shared<WakeFd>()) {
    for (const auto& ex : executors) {
        executors_.push_back(ex.get());
        ex->watch_with(bell_);
    }
    thread_ = std::thread([this] { run(); });
}

WorkerWatch::~WorkerWatch() { stop(); }

void WorkerWatch::stop() {
    stop_ = true;
    bell_->ring();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void WorkerWatch::run() {
    std::vector<Slot> slots;
    for (auto* ex : executors_) slots.push_back(Slot{ex});
    std::vector<pollfd> fds;
    std::vector<Slot*> polled;
    while (!stop_) {
        try {
            pass(slots, fds, polled);
        } catch (...) {
            // Nothing here may end the thread: the next pass starts from the executors again.
            for (auto& s : slots) s.generation = ~std::uint64_t{0};
        }
    }
}

void WorkerWatch::pass(std::vector<Slot>& slots, std::vector<pollfd>& fds, std::vector<Slot*>& polled) {
    bell_->drain();
    // A stop that rang between the loop's check and the drain above left no ring to wake the poll.
    if (stop_) return;
    for (auto& s : slots) {
        std::uint64_t g = s.ex->process_generation();
        if (g == s.generation) continue;
        // A new process (or none): watch the new one.
        s.generation = g;
        s.pidfd = s.ex->process_handle();
        s.channel = s.ex->current_channel();
        s.ended = false;
    }
    for (auto& s : slots) {
        if (!s.ended || stop_) continue;
        // Dealt with: nothing more to watch until the executor has a new process (its bell rings).
        // Busy: tried again when its call is over (its bell rings then too).
        if (s.ex->process_ended(s.generation)) {
            s.pidfd.reset();
            s.ended = false;
        }
    }
    fds.clear();
    polled.clear();
    fds.push_back(pollfd{bell_->fd(), POLLIN, 0});
    for (auto& s : slots) {
        if (!s.pidfd || s.ended) continue;
        fds.push_back(pollfd{s.pidfd.get(), POLLIN, 0});
        polled.push_back(&s);
    }
    const std::size_t pidfds = fds.size();
    // Idle channels are looked at whenever their monitor has news (a connection made, lost or
    // refused), so that libzmq lets go of a dropped connection and takes the worker's next one
    // without waiting for a call. Not the socket's own signal: it fires for every message. A busy
    // channel is its call's to look at; it, and a new connection that libzmq has not made the
    // socket's peer yet, are looked at again soon.
    int timeout = -1;
    for (auto& s : slots) {
        if (!s.channel || s.ended) continue;
        if (s.ex->run_locked()) {
            timeout = kRecheckMs;
            continue;
        }
        s.channel->tend();
        if (s.channel->attach_pending()) timeout = kRecheckMs;
        fds.push_back(pollfd{s.channel->monitor_fd(), POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) return;  // interrupted
    for (size_t i = 1; i < pidfds; ++i)
        if (fds[i].revents) polled[i - 1]->ended = true;
}

}  // namespace korvel
