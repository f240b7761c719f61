#pragma once
// The connections' deadlines: a stamp per connection, enforced by one sweep on the main thread's
// loop that shuts down the socket of a connection past its stamp, so that the operation in flight
// ends with an error on its own thread. Arming a deadline is a store, not a timer per operation.
// Owns: the list of watched sockets and the sweep timer. Threads: the sweep runs on the main
// thread; slots are made, armed and dropped on any thread. Locks: mutex_ only, held while the
// list changes and while a socket is shut down, never while anything else is called. Once many
// connections have gone, a sweep gives the memory they held back to the system (malloc_trim).

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

namespace korvel::net {

class DeadlineSweeper {
    struct Entry;

  public:
    /// A connection's deadline. Dropping it (or `release`) stops the watch: do so before the
    /// socket is closed, so that a sweep never shuts down a descriptor that was handed on.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        void expires_after(std::chrono::milliseconds d);
        void expires_never();
        void release();

      private:
        friend class DeadlineSweeper;
        Slot(DeadlineSweeper* owner, Entry* entry) : owner_(owner), entry_(entry) {}
        DeadlineSweeper* owner_ = nullptr;
        Entry* entry_ = nullptr;
    };

    /// Sweeps every `tick` on `loop` once started; a deadline is kept to within a tick.
    DeadlineSweeper(boost::asio::io_context& loop, std::chrono::milliseconds tick);
    ~DeadlineSweeper();
    DeadlineSweeper(const DeadlineSweeper&) = delete;
    DeadlineSweeper& operator=(const DeadlineSweeper&) = delete;

    /// Starts the sweeps; call on the loop's thread or before it runs.
    void start();
    /// Watches the socket `fd`, with no deadline yet.
    Slot watch(int fd);
    /// Shuts down every socket past its deadline; each is cut once.
    void sweep();

  private:
    void arm();
    void unlink(Entry* e);

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds tick_;
    std::mutex mutex_;
    Entry* head_ = nullptr;
    std::size_t watched_ = 0;  ///< under mutex_
    std::size_t peak_ = 0;     ///< the most watched since the last trim, under mutex_
};

}  // namespace korvel::net
