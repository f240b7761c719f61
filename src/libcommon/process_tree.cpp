#include "libcommon/process_tree.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "libcommon/errors.hpp"

namespace korvel {

pid_t parent_pid_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    // The command name is in parentheses and may hold blanks or ")": parse after the last ")".
    auto k = line.rfind(')');
    if (k == std::string::npos) return -1;
    std::istringstream rest(line.substr(k + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

std::vector<pid_t> descendant_pids(pid_t root) {
    DIR* d = ::opendir("/proc");
    if (!d) throw OSError(std::string("opendir /proc: ") + std::strerror(errno));
    std::multimap<pid_t, pid_t> children;
    while (auto* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        pid_t pp = parent_pid_of(static_cast<pid_t>(pid));
        if (pp > 0) children.emplace(pp, static_cast<pid_t>(pid));
    }
    ::closedir(d);
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

}  // namespace korvel
