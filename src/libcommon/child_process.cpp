#include "libcommon/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "libcommon/child_reaper.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/process_tree.hpp"

namespace korvel {
namespace {

std::string resolve_program(const std::string& program, const std::map<std::string, std::string>& env) {
    if (program.find('/') != std::string::npos) return program;
    auto it = env.find("PATH");
    std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // An empty element would mean the working folder: never run what happens to lie there.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw_os_error(program, ENOENT);
}

}  // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env) {
    if (argv.empty() || argv[0].empty()) throw OSError("Cannot start a process: empty command line");
    std::string program = resolve_program(argv[0], env);

    std::vector<std::string> env_texts;
    env_texts.reserve(env.size());
    for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    // The child gets the standard streams only, a clear signal mask and default handlers, so
    // that nothing of the server's own set-up leaks into it.
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    // A session of its own: what it leaves behind when it dies keeps its session, and is found
    // by it (session_tree).
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    pid_t pid = -1;
    int rc;
    {
        // In the table before anyone can find it exited: an orphan sweep leaves it to us.
        auto owned = owned_children::lock();
        rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argp.data(), envp.data());
        if (rc == 0) owned_children::add_locked(pid);
    }
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) throw OSError("Cannot start '" + argv[0] + "': " + std::strerror(rc));

    ChildProcess p;
    p.state_ = std::make_unique<State>();
    p.state_->pid = pid;
    // Not reaped yet, so the pid still names our child.
    p.state_->pidfd.reset(open_pidfd(pid));
    return p;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        destroy();
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { destroy(); }

void ChildProcess::destroy() noexcept {
    if (!state_) return;
    try {
        // What is left of its tree goes too, also when the process itself has died.
        std::vector<ProcessHandle> tree;
        try {
            tree = open_handles(tree_to_end(state_->pid));
        } catch (...) {
        }
        if (running()) kill();
        for (const auto& h : tree) {
            try {
                h.signal(SIGKILL);
            } catch (...) {
            }
        }
        wait(5.0);
        if (!tree.empty()) {
            wait_until_gone_handles(tree, 5.0);
            reap_orphans();
        }
    } catch (...) {
    }
    if (!state_->exited) owned_children::remove(state_->pid);
    state_.reset();
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

bool ChildProcess::exited() const { return state_ && state_->exited.load(); }

int ChildProcess::pidfd() const { return state_ ? state_->pidfd.get() : -1; }

UniqueFd ChildProcess::dup_pidfd() const {
    if (!state_ || !state_->pidfd) return UniqueFd();
    return UniqueFd(::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 0));
}

bool ChildProcess::poll_locked() const {
    if (state_->exited) return false;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(state_->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == state_->pid) {
        state_->status = status;
        state_->exited = true;
        owned_children::remove(state_->pid);
        return false;
    }
    if (r < 0 && errno == ECHILD) {
        // Reaped elsewhere (or SIGCHLD ignored): it is gone all the same.
        state_->exited = true;
        owned_children::remove(state_->pid);
        return false;
    }
    return true;
}

bool ChildProcess::running() const {
    if (!state_) return false;
    std::lock_guard lk(state_->mu);
    return poll_locked();
}

std::optional<int> ChildProcess::wait_status() const {
    if (!state_) return std::nullopt;
    std::lock_guard lk(state_->mu);
    poll_locked();
    if (!state_->exited) return std::nullopt;
    return state_->status;
}

bool ChildProcess::wait(double seconds) const {
    return wait_until_gone({pid()}, seconds, [this](pid_t) { return running(); }).empty();
}

void ChildProcess::signal_locked(int sig) const {
    if (state_->pidfd) {
        if (::syscall(SYS_pidfd_send_signal, state_->pidfd.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
            throw OSError("Cannot signal process " + std::to_string(state_->pid) + ": " +
                          std::strerror(errno));
        return;
    }
    // Signal only a process that has not been reaped: a reaped pid may belong to someone else.
    if (poll_locked()) send_signal(state_->pid, sig);
}

void ChildProcess::terminate() const {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    if (!state_->exited) signal_locked(SIGTERM);
}

void ChildProcess::kill() const {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    if (!state_->exited) signal_locked(SIGKILL);
}

bool process_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    auto k = line.rfind(')');
    if (k == std::string::npos || k + 2 >= line.size()) return false;
    char state = line[k + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

void send_signal(pid_t pid, int sig) {
    if (::kill(pid, sig) != 0 && errno != ESRCH)
        throw OSError("Cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno));
}

std::vector<std::size_t> wait_until_gone_handles(const std::vector<ProcessHandle>& procs, double seconds) {
    std::vector<pid_t> index(procs.size());
    for (std::size_t i = 0; i < procs.size(); ++i) index[i] = static_cast<pid_t>(i);
    std::vector<std::size_t> left;
    for (pid_t i :
         wait_until_gone(index, seconds, [&](pid_t k) { return procs[static_cast<std::size_t>(k)].alive(); }))
        left.push_back(static_cast<std::size_t>(i));
    return left;
}

std::vector<pid_t> wait_until_gone(const std::vector<pid_t>& pids, double seconds,
                                   const std::function<bool(pid_t)>& alive) {
    using clock = std::chrono::steady_clock;
    auto end =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    auto step = std::chrono::milliseconds(1);
    std::vector<pid_t> left = pids;
    while (true) {
        std::vector<pid_t> still;
        for (pid_t p : left)
            if (alive(p)) still.push_back(p);
        left = std::move(still);
        if (left.empty() || clock::now() >= end) return left;
        std::this_thread::sleep_for(std::min<clock::duration>(step, end - clock::now()));
        // Short first steps catch a quick exit; then settle at 20 ms.
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

}  // namespace korvel
