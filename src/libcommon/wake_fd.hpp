#pragma once
// An eventfd that one thread rings and another polls: a wake-up that can sit in a poll set.
// Owns: the descriptor. Threads: any thread rings; one thread polls and drains. Locks: none.

#include "libcommon/file_lock.hpp"

namespace korvel {

class WakeFd {
  public:
    /// Throws OSError when no eventfd can be made.
    WakeFd();
    /// Makes the descriptor readable until the next `drain`. Never fails.
    void ring() noexcept;
    /// Takes the rings so far; never waits.
    void drain() noexcept;
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

}  // namespace korvel
