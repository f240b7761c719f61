#include "libcommon/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "libcommon/errors.hpp"

namespace korvel {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw OSError(std::string("Cannot create an eventfd: ") + std::strerror(errno));
}

void WakeFd::ring() noexcept {
    std::uint64_t one = 1;
    // Only a counter at its maximum refuses, and that is still readable: nothing is lost.
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void WakeFd::drain() noexcept {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace korvel
