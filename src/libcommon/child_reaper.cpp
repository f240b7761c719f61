#include "libcommon/child_reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libcommon/child_process.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"
#include "libcommon/process_tree.hpp"

namespace korvel {
namespace {

struct Table {
    std::mutex mu;
    // A count per pid: a reaped pid may be given to a new child before its old entry is removed.
    std::unordered_map<pid_t, int> owned;
};

Table& table() {
    static Table t;
    return t;
}

// The children of this process: one "children" file per thread (a re-parented orphan belongs to
// one of the threads), or a scan of /proc where the kernel does not offer those files.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    bool listed = false;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + e->d_name + "/children";
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) continue;
            listed = true;
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
            const char* p = text.c_str();
            char* end = nullptr;
            for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
                out.push_back(static_cast<pid_t>(v));
                p = end;
            }
        }
        ::closedir(d);
    }
    if (!listed) {
        try {
            for (pid_t p : descendant_pids(::getpid()))
                if (parent_pid_of(p) == ::getpid()) out.push_back(p);
        } catch (const std::exception&) {
        }
    }
    return out;
}

bool reap_one(pid_t pid) {
    while (true) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG | __WALL);
        if (r < 0 && errno == EINTR) continue;
        return r == pid;
    }
}

class Sweeper {
  public:
    void start() {
        std::lock_guard lk(mu_);
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { run(); });
    }
    ~Sweeper() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            lk.unlock();
            try {
                reap_orphans();
            } catch (...) {
            }
            lk.lock();
            cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; });
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

Sweeper& sweeper() {
    static Sweeper s;
    return s;
}

}  // namespace

void become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        throw OSError(std::string("Cannot become a child subreaper: ") + std::strerror(errno));
    sweeper().start();
}

bool is_child_subreaper() {
    int on = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &on, 0, 0, 0) == 0 && on != 0;
}

std::size_t reap_orphans() {
    Table& t = table();
    std::lock_guard lk(t.mu);
    std::size_t reaped = 0;
    while (true) {
        // A look at the first exited child, without collecting it.
        siginfo_t si{};
        if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
            if (errno == EINTR) continue;
            return reaped;  // no child at all
        }
        if (si.si_pid == 0) return reaped;
        if (!t.owned.contains(si.si_pid)) {
            if (!reap_one(si.si_pid)) return reaped;
            ++reaped;
            continue;
        }
        // That one is an owned child whose owner has not collected it yet: look at each child.
        for (pid_t p : own_children()) {
            if (t.owned.contains(p)) continue;
            auto st = read_proc_stat(p);
            if (st && st->state == 'Z' && reap_one(p)) ++reaped;
        }
        return reaped;
    }
}

std::vector<ProcStat> tree_to_end(pid_t leader) {
    std::vector<ProcStat> out = session_tree(leader);
    // Orphans come here only to a subreaper; and a child in this process's own session was
    // started here (every owned child leads a session of its own, and so does what it leaves).
    if (!is_child_subreaper()) return out;
    const pid_t own_session = ::getsid(0);
    std::vector<pid_t> strays;
    {
        Table& t = table();
        std::lock_guard lk(t.mu);
        for (pid_t p : own_children()) {
            if (p == leader || t.owned.contains(p)) continue;
            auto st = read_proc_stat(p);
            if (!st || st->state == 'Z' || st->sid == own_session) continue;
            // In the session of a living owned child (each leads its own): that child's.
            auto owner = t.owned.find(st->sid);
            if (owner != t.owned.end() && owner->first != leader && process_alive(owner->first)) continue;
            strays.push_back(p);
        }
    }
    std::set<pid_t> have{leader};
    for (const auto& p : out) have.insert(p.pid);
    for (pid_t s : strays) {
        std::vector<pid_t> tree{s};
        for (pid_t d : descendant_pids(s)) tree.push_back(d);
        for (pid_t p : tree) {
            if (!have.insert(p).second) continue;
            if (auto st = read_proc_stat(p)) out.push_back(*st);
        }
    }
    return out;
}

namespace owned_children {

std::unique_lock<std::mutex> lock() { return std::unique_lock(table().mu); }

void add_locked(pid_t pid) { ++table().owned[pid]; }

void remove(pid_t pid) {
    Table& t = table();
    std::lock_guard lk(t.mu);
    auto it = t.owned.find(pid);
    if (it != t.owned.end() && --it->second <= 0) t.owned.erase(it);
}

}  // namespace owned_children

}  // namespace korvel
