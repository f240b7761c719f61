#include "libkorvel/net/deadline_sweeper.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace korvel::net {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// Once this many connections have gone since the most watched at once, the memory they held
// is given back to the system: the allocator keeps freed memory in each thread's arena.
constexpr std::size_t kTrimAfter = 256;

// The coarse clock costs no system call and its few milliseconds of grain are far below a tick.
std::int64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct DeadlineSweeper::Entry {
    std::atomic<std::int64_t> due{kNever};
    int fd = -1;
    Entry* prev = nullptr;
    Entry* next = nullptr;
};

DeadlineSweeper::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_), entry_(other.entry_) {
    other.owner_ = nullptr;
    other.entry_ = nullptr;
}

DeadlineSweeper::Slot& DeadlineSweeper::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        entry_ = other.entry_;
        other.owner_ = nullptr;
        other.entry_ = nullptr;
    }
    return *this;
}

void DeadlineSweeper::Slot::expires_after(std::chrono::milliseconds d) {
    if (entry_) entry_->due.store(now_ms() + d.count(), std::memory_order_relaxed);
}

void DeadlineSweeper::Slot::expires_never() {
    if (entry_) entry_->due.store(kNever, std::memory_order_relaxed);
}

void DeadlineSweeper::Slot::release() {
    if (!entry_) return;
    owner_->unlink(entry_);
    delete entry_;
    entry_ = nullptr;
    owner_ = nullptr;
}

DeadlineSweeper::DeadlineSweeper(boost::asio::io_context& loop, std::chrono::milliseconds tick)
    : timer_(loop), tick_(tick) {}

DeadlineSweeper::~DeadlineSweeper() = default;

void DeadlineSweeper::start() { arm(); }

void DeadlineSweeper::arm() {
    timer_.expires_after(tick_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        sweep();
        arm();
    });
}

DeadlineSweeper::Slot DeadlineSweeper::watch(int fd) {
    auto* e = new Entry;
    e->fd = fd;
    std::lock_guard lock(mutex_);
    e->next = head_;
    if (head_) head_->prev = e;
    head_ = e;
    peak_ = std::max(peak_, ++watched_);
    return Slot(this, e);
}

void DeadlineSweeper::unlink(Entry* e) {
    std::lock_guard lock(mutex_);
    if (e->prev)
        e->prev->next = e->next;
    else
        head_ = e->next;
    if (e->next) e->next->prev = e->prev;
    --watched_;
}

void DeadlineSweeper::sweep() {
    const std::int64_t now = now_ms();
    bool trim = false;
    {
        std::lock_guard lock(mutex_);
        for (Entry* e = head_; e; e = e->next) {
            std::int64_t due = e->due.load(std::memory_order_relaxed);
            // A connection that re-armed meanwhile has moved on and keeps its socket.
            if (due > now || !e->due.compare_exchange_strong(due, kNever, std::memory_order_relaxed))
                continue;
            ::shutdown(e->fd, SHUT_RDWR);
        }
        if (peak_ - watched_ >= kTrimAfter) {
            peak_ = watched_;
            trim = true;
        }
    }
    if (trim) ::malloc_trim(0);
}

}  // namespace korvel::net
