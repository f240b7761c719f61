#pragma once
// The watcher of a pool's workers: one thread polls the pidfd of every worker process, so that a
// worker that ends while idle is noticed when it ends, reaped and started again before a caller
// can be handed it; a busy one is left to its call, which sees the end in its own poll. The same
// poll watches the idle workers' channels (libzmq acts on a lost or new connection only when the
// socket is touched).
// Owns: the thread, a duplicate pidfd per worker, the bell the executors ring when their process
// changes. Threads: the watcher thread; the pool's thread that stops it. Locks: stop_mu_ (the
// stop flag, short); the executors' own locks inside their calls, never under stop_mu_.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "libcommon/wake_fd.hpp"
#include "libproc0pool/process_executor.hpp"

namespace korvel {

class WorkerWatch {
  public:
    /// Starts watching `executors` (which must outlive the watcher, or at least its `stop`) and
    /// hands each the bell it rings. Throws OSError when the bell cannot be made.
    explicit WorkerWatch(const std::vector<std::unique_ptr<ProcessExecutor>>& executors);
    /// Stops the thread.
    ~WorkerWatch();
    WorkerWatch(const WorkerWatch&) = delete;
    WorkerWatch& operator=(const WorkerWatch&) = delete;

    /// Stops the thread and waits for it (a restart it has begun ends first); safe to call twice.
    void stop();

  private:
    struct Slot {
        ProcessExecutor* ex;
        std::uint64_t generation = ~std::uint64_t{0};
        UniqueFd pidfd;
        std::shared_ptr<ParentContext> channel;  // tended while its executor is idle
        bool ended = false;  // seen ended, its executor busy: not polled until it has been handled
    };
    void run();
    // One look at the executors and one wait; the vectors are kept across passes.
    void pass(std::vector<Slot>& slots, std::vector<pollfd>& fds, std::vector<Slot*>& polled);

    std::vector<ProcessExecutor*> executors_;
    std::shared_ptr<WakeFd> bell_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace korvel
