#include "libcommon/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "libcommon/child_process.hpp"
#include "libcommon/errors.hpp"

namespace korvel {
namespace {

// Every process of the machine, as /proc lists it now.
std::vector<ProcStat> process_table() {
    DIR* d = ::opendir("/proc");
    if (!d) throw OSError(std::string("opendir /proc: ") + std::strerror(errno));
    std::vector<ProcStat> out;
    while (auto* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        if (auto st = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*st);
    }
    ::closedir(d);
    return out;
}

// Descendants of each root, parents before children, without repeats, that `keep` accepts.
std::vector<ProcStat> descendants_in(const std::vector<ProcStat>& table, pid_t root,
                                     const std::function<bool(const ProcStat&)>& keep) {
    std::multimap<pid_t, const ProcStat*> children;
    for (const auto& p : table) children.emplace(p.ppid, &p);
    std::vector<ProcStat> out;
    std::set<pid_t> seen{root};
    std::vector<pid_t> todo{root};
    for (size_t i = 0; i < todo.size(); ++i) {
        auto [b, e] = children.equal_range(todo[i]);
        for (auto it = b; it != e; ++it) {
            const ProcStat& c = *it->second;
            if (!seen.insert(c.pid).second) continue;
            todo.push_back(c.pid);
            if (keep(c)) out.push_back(c);
        }
    }
    return out;
}

// Whether the kernel lists each thread's children (/proc/<pid>/task/<tid>/children): a walk of
// a tree then reads that tree alone instead of every process of the machine.
bool have_children_lists() {
    static const bool have = ::access("/proc/thread-self/children", R_OK) == 0;
    return have;
}

// The children of `pid`, from the lists of all its threads (a child belongs to the thread that
// made it); none when it is gone.
std::vector<pid_t> children_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* d = ::opendir(path);
    if (!d) {
        if (errno == ENOENT || errno == ESRCH) return {};
        throw OSError(std::string("opendir ") + path + ": " + std::strerror(errno));
    }
    std::vector<pid_t> out;
    std::string text;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string list = std::string(path) + "/" + e->d_name + "/children";
        UniqueFd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) continue;  // the thread has ended
        text.clear();
        char buf[4096];
        for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        const char* p = text.c_str();
        for (char* end = nullptr;; p = end) {
            long child = std::strtol(p, &end, 10);
            if (end == p) break;
            if (child > 0) out.push_back(static_cast<pid_t>(child));
        }
    }
    ::closedir(d);
    return out;
}

// Every descendant of `root` through the children lists, parents before children.
std::vector<pid_t> walk_children(pid_t root) {
    std::vector<pid_t> out;
    std::set<pid_t> seen{root};
    std::vector<pid_t> todo{root};
    for (size_t i = 0; i < todo.size(); ++i) {
        for (pid_t c : children_of(todo[i])) {
            if (!seen.insert(c).second) continue;
            todo.push_back(c);
            out.push_back(c);
        }
    }
    return out;
}

// The stat lines of `pids` that are still there and that `keep` accepts, in order.
std::vector<ProcStat> stats_of(const std::vector<pid_t>& pids,
                               const std::function<bool(const ProcStat&)>& keep) {
    std::vector<ProcStat> out;
    for (pid_t p : pids)
        if (auto st = read_proc_stat(p); st && keep(*st)) out.push_back(*st);
    return out;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[1024];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The command name is in parentheses and may hold blanks or ")": parse after the last ")".
    char* close = std::strrchr(buf, ')');
    if (!close) return std::nullopt;
    ProcStat st;
    st.pid = pid;
    int ppid = -1, pgrp = -1, sid = -1;
    char state = '?';
    if (std::sscanf(close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return std::nullopt;
    st.state = state;
    st.ppid = ppid;
    st.sid = sid;
    return st;
}

pid_t parent_pid_of(pid_t pid) {
    auto st = read_proc_stat(pid);
    return st ? st->ppid : -1;
}

std::vector<pid_t> descendant_pids(pid_t root) {
    if (have_children_lists()) return walk_children(root);
    std::vector<pid_t> out;
    for (const auto& p : descendants_in(process_table(), root, [](const ProcStat&) { return true; }))
        out.push_back(p.pid);
    return out;
}

std::vector<ProcStat> session_tree(pid_t leader) {
    auto any = [](const ProcStat&) { return true; };
    auto in_session = [&](const ProcStat& s) { return s.sid == leader; };
    std::vector<ProcStat> out, adopted;
    if (have_children_lists()) {
        out = stats_of(walk_children(leader), any);
        adopted = stats_of(walk_children(::getpid()), in_session);
    } else {
        auto table = process_table();
        out = descendants_in(table, leader, any);
        adopted = descendants_in(table, ::getpid(), in_session);
    }
    std::set<pid_t> have{leader};
    for (const auto& p : out) have.insert(p.pid);
    for (const auto& p : adopted)
        if (have.insert(p.pid).second) out.push_back(p);
    return out;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid, std::optional<pid_t> expected_sid) {
    UniqueFd fd(open_pidfd(pid));
    if (!fd && errno != ENOSYS) return std::nullopt;  // gone
    if (expected_sid) {
        // Read after the pidfd was opened: the process it names is the one found now.
        auto st = read_proc_stat(pid);
        if (!st || st->sid != *expected_sid) return std::nullopt;
    }
    return ProcessHandle(pid, std::move(fd));
}

bool ProcessHandle::alive() const {
    if (!fd_) return process_alive(pid_);
    pollfd p{fd_.get(), POLLIN, 0};
    while (true) {
        int n = ::poll(&p, 1, 0);
        if (n >= 0) return n == 0;  // readable once the process has ended
        if (errno != EINTR) return false;
    }
}

void ProcessHandle::signal(int sig) const {
    if (!fd_) {
        send_signal(pid_, sig);
        return;
    }
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
        throw OSError("Cannot signal process " + std::to_string(pid_) + ": " + std::strerror(errno));
#else
    send_signal(pid_, sig);
#endif
}

std::vector<ProcessHandle> open_handles(const std::vector<ProcStat>& procs) {
    std::vector<ProcessHandle> out;
    out.reserve(procs.size());
    for (const auto& p : procs)
        if (auto h = ProcessHandle::open(p.pid, p.sid)) out.push_back(std::move(*h));
    return out;
}

}  // namespace korvel
