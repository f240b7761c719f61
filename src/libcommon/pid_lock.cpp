#include "libcommon/pid_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvel {

std::optional<PidLock> PidLock::try_acquire(const std::string& path, pid_t& holder) {
    holder = 0;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (!fd) throw_os_error(path, errno);
    require_regular(fd.get(), path);
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno != EWOULDBLOCK) throw_os_error(path, errno);
        std::string text;
        read_bounded(fd.get(), text, path, 64);
        holder = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
        return std::nullopt;
    }
    if (::ftruncate(fd.get(), 0) != 0) throw_os_error(path, errno);
    write_all(fd.get(), std::to_string(::getpid()) + "\n", path);
    return PidLock(path, std::move(fd));
}

}  // namespace korvel
