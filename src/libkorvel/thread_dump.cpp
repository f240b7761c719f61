#include "libkorvel/thread_dump.hpp"

#include <dirent.h>

#include <fstream>
#include <string>

#include "libcommon/errors.hpp"
#include "libkorvel/server_log.hpp"

namespace korvel {

void dump_threads(ServerLog& log) {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) throw OSError("cannot list /proc/self/task");
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::string comm, wchan, stat;
        std::getline(std::ifstream(base + "/comm"), comm);
        std::getline(std::ifstream(base + "/wchan"), wchan);
        std::getline(std::ifstream(base + "/stat"), stat);
        log.log_noexcept(
            {std::string("Stack for thread ") + e->d_name},
            {.tracedata = {"  name: " + comm + "\n  waiting in: " + wchan + "\n  stat: " + stat + "\n"}});
    }
    ::closedir(d);
}

}  // namespace korvel
