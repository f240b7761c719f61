#include "cgi_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/scope_guard.hpp"

namespace korvel::cgi {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

Clock::time_point after(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Descriptors of the pipes are kept at 10 and above, so that none of them sits on a number the
// child's 0 to 3 are dup'ed onto.
constexpr int kLowestPipeFd = 10;
constexpr std::size_t kChunk = 65536;

UniqueFd raise_fd(int fd) {
    if (fd >= kLowestPipeFd) return UniqueFd(fd);
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestPipeFd);
    int err = errno;
    ::close(fd);
    if (high < 0) throw OSError(std::string("Cannot move a pipe descriptor: ") + std::strerror(err));
    return UniqueFd(high);
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw OSError(std::string("Cannot create a pipe: ") + std::strerror(errno));
    Pipe p;
    p.read = raise_fd(fds[0]);
    p.write = raise_fd(fds[1]);
    return p;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reaps every child that has exited, noting the status of the program itself.
struct Reaper {
    pid_t main = -1;
    std::optional<int> main_status;

    void reap() {
        while (true) {
            int st = 0;
            pid_t r = ::waitpid(-1, &st, WNOHANG);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            if (r == main) main_status = st;
        }
    }
};

std::vector<pid_t> descendants() {
    try {
        return descendant_pids(::getpid());
    } catch (const std::exception&) {
        return {};
    }
}

void kill_tree(Reaper& reaper, double term_grace) {
    reaper.reap();
    auto pids = descendants();
    if (pids.empty()) return;
    if (term_grace > 0) {
        for (pid_t p : pids) {
            ::kill(p, SIGTERM);
            ::kill(p, SIGCONT);  // a stopped process sees SIGTERM only once it runs
        }
        auto until = after(Clock::now(), term_grace);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            reaper.reap();
            if (descendants().empty()) return;
        }
    }
    // A process may fork while it is being killed: repeat until the tree is empty.
    for (int round = 0; round < 200; ++round) {
        reaper.reap();
        pids = descendants();
        if (pids.empty()) return;
        for (pid_t p : pids) ::kill(p, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 1 : 10));
    }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reads descriptor 3 line by line.
class Fd3Reader {
  public:
    Fd3Reader(const std::string& workdir, const RunHooks& hooks) : workdir_(workdir), hooks_(hooks) {}

    void feed(std::string_view data) {
        while (!data.empty()) {
            auto nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            if (!discarding_) {
                if (buf_.size() + piece.size() > kFd3LineMax) {
                    discarding_ = true;
                    buf_.clear();
                } else {
                    buf_.append(piece);
                }
            }
            if (nl == std::string_view::npos) return;
            if (!discarding_) line(buf_);
            buf_.clear();
            discarding_ = false;
            data.remove_prefix(nl + 1);
        }
    }

    // At the end of the stream: a last line without a line end counts too.
    void finish() {
        if (!discarding_ && !buf_.empty()) line(buf_);
        buf_.clear();
        discarding_ = false;
    }

    void progress_due(Clock::time_point now) {
        if (pending_ && seconds_between(last_sent_, now) >= kProgressInterval) send_progress(now);
    }
    void flush_progress() {
        if (pending_) send_progress(Clock::now());
    }
    std::optional<Clock::time_point> next_progress_time() const {
        if (!pending_) return std::nullopt;
        return after(last_sent_, kProgressInterval);
    }

  private:
    void line(const std::string& text) {
        auto parsed = parse_fd3_line(text);
        if (!parsed) return;
        if (auto* p = std::get_if<ProgressLine>(&*parsed)) {
            pending_ = p->value;
            progress_due(Clock::now());
        } else if (auto* r = std::get_if<RegisterLine>(&*parsed)) {
            std::filesystem::path value(r->value);
            std::string absolute =
                value.is_absolute() ? r->value : (std::filesystem::path(workdir_) / value).string();
            if (hooks_.on_register) hooks_.on_register(r->cls, absolute);
        }
    }

    void send_progress(Clock::time_point now) {
        std::int64_t v = *pending_;
        pending_.reset();
        last_sent_ = now;
        if (hooks_.on_progress) hooks_.on_progress(v);
    }

    const std::string& workdir_;
    const RunHooks& hooks_;
    std::string buf_;
    bool discarding_ = false;
    std::optional<std::int64_t> pending_;
    Clock::time_point last_sent_{};
};

// In the child between fork and exec: only async-signal-safe calls. Reports errno on descriptor
// `report` and ends.
[[noreturn]] void child_failed(int report) {
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report, &e, sizeof e);
    ::_exit(127);
}

// What the child needs, all of it made before the child exists: it shares the worker's memory
// until it execs, so it must not allocate, lock or change anything the worker uses.
struct ChildStart {
    const char* program;
    char** argv;
    char** envp;
    const char* workdir;
    const int* ignored;
    std::size_t ignored_count;
    int in, out, err, fd3, report;
    pid_t worker;
};

int child_main(void* arg) {
    const ChildStart& c = *static_cast<const ChildStart*>(arg);
    int rfd = c.report;
    // The program dies with the worker, however the worker ends; if the worker has already
    // gone (its parent is someone else now), the program never starts.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(rfd);
    if (::getppid() != c.worker) ::_exit(127);
    // A process group of its own keeps the terminal's signals (Ctrl-C at a foreground
    // server) away from the program: the worker decides when it ends.
    if (::setpgid(0, 0) != 0) child_failed(rfd);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < c.ignored_count; ++i) ::sigaction(c.ignored[i], &dfl, nullptr);
    if (::chdir(c.workdir) != 0) child_failed(rfd);
    if (::dup2(c.in, 0) < 0 || ::dup2(c.out, 1) < 0 || ::dup2(c.err, 2) < 0 || ::dup2(c.fd3, 3) < 0)
        child_failed(rfd);
    if (::dup3(rfd, 4, O_CLOEXEC) < 0) child_failed(rfd);
    rfd = 4;
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0) {
        for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(c.program, c.argv, c.envp);
    child_failed(rfd);
}

// The child's own stack while it shares the worker's memory.
constexpr std::size_t kChildStack = 64 * 1024;

pid_t spawn(const CallSpec& spec, int in, int out, int err, int fd3) {
    std::vector<std::string> env_texts;
    env_texts.reserve(spec.env.size());
    for (const auto& [k, v] : spec.env) env_texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = spec.program;
    char* argv[] = {arg0.data(), nullptr};
    // Ignored signals stay ignored across exec; every other disposition is reset by exec itself.
    std::vector<int> ignored;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ignored.push_back(sig);
    }
    Pipe report = make_pipe();
    ChildStart start{spec.program.c_str(), argv, envp.data(), spec.workdir.c_str(), ignored.data(),
                     ignored.size(), in, out, err, fd3, report.write.get(), ::getpid()};
    std::unique_ptr<char[]> stack(new char[kChildStack]);

    // No handler of the worker may run in the child: everything blocked until just before exec.
    // The child borrows the worker's memory until it execs (as vfork), which spares copying the
    // worker's page tables for a process that is about to replace them; the worker waits.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::clone(child_main, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) return -fork_errno;
    report.write.reset();
    // End of file: the program runs; an errno: it could not be started, and the child is gone.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report.read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -child_errno;
    }
    return pid;
}

}  // namespace

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

void kill_descendants(double term_grace) {
    Reaper reaper;
    kill_tree(reaper, term_grace);
}

RunOutcome run_program(const CallSpec& spec, std::string_view body, const RunHooks& hooks) {
    struct stat st {};
    if (::stat(spec.program.c_str(), &st) != 0)
        return StartFailed{"Cannot run '" + spec.program + "': " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return StartFailed{"Cannot run '" + spec.program + "': not a regular file"};

    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe(), fd3 = make_pipe();
    pid_t pid = spawn(spec, in.read.get(), out.write.get(), err.write.get(), fd3.write.get());
    if (pid < 0) {
        std::string where =
            -pid == ENOENT && !std::filesystem::is_directory(spec.workdir) ? "' in '" + spec.workdir : "";
        return StartFailed{"Cannot run '" + spec.program + where + "': " + std::strerror(-pid)};
    }
    // From here on nothing of the program may outlive this call, whatever happens.
    Reaper reaper{pid, std::nullopt};
    ScopeGuard kill_on_exit([&] { kill_tree(reaper, 0); });
    in.read.reset();
    out.write.reset();
    err.write.reset();
    fd3.write.reset();
    for (int fd : {in.write.get(), out.read.get(), err.read.get(), fd3.read.get()}) set_nonblocking(fd);
    UniqueFd pidfd(open_pidfd(pid));

    const auto start = Clock::now();
    const bool limited = spec.timeout > 0;
    const auto deadline = limited ? after(start, spec.timeout) : Clock::time_point::max();
    const std::uint64_t out_limit = spec.response_limit ? *spec.response_limit + kHeaderAllowance
                                                        : std::numeric_limits<std::uint64_t>::max();

    Exited result;
    result.pid = pid;
    Fd3Reader lines(spec.workdir, hooks);
    std::size_t written = 0;
    if (body.empty()) in.write.reset();
    bool exited = false;
    Clock::time_point drain_until{};
    std::vector<char> chunk(kChunk);

    while (true) {
        auto now = Clock::now();
        if (!exited && limited && now >= deadline) {
            kill_tree(reaper, kTermGrace);
            return TimedOut{};
        }
        if (hooks.abandon && hooks.abandon()) {
            kill_tree(reaper, 0);
            return Abandoned{};
        }
        if (exited && (!out.read && !err.read && !fd3.read)) break;
        if (exited && now >= drain_until) break;

        double wait = 0.2;
        if (limited && !exited) wait = std::min(wait, seconds_between(now, deadline));
        if (auto t = lines.next_progress_time()) wait = std::min(wait, seconds_between(now, *t));
        if (!pidfd && !exited) wait = std::min(wait, 0.02);
        if (exited) wait = std::min(wait, seconds_between(now, drain_until));
        int timeout_ms = static_cast<int>(std::ceil(std::max(0.0, wait) * 1000));

        std::vector<pollfd> fds;
        auto watch = [&](const UniqueFd& fd, short events) {
            if (fd) fds.push_back(pollfd{fd.get(), events, 0});
        };
        watch(in.write, POLLOUT);
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(fd3.read, POLLIN);
        if (!exited) watch(pidfd, POLLIN);
        int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0 && errno != EINTR) throw OSError(std::string("poll failed: ") + std::strerror(errno));
        now = Clock::now();

        auto ready = [&](const UniqueFd& fd) {
            for (const auto& p : fds)
                if (p.fd == fd.get() && fd) return p.revents != 0;
            return false;
        };
        if (ready(in.write)) {
            std::size_t size = std::min(kChunk, body.size() - written);
            ssize_t w = ::write(in.write.get(), body.data() + written, size);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A program that stops reading (EPIPE) has all it wants.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == body.size()) in.write.reset();
        }
        auto drain = [&](UniqueFd& fd, const std::function<void(std::string_view)>& sink) {
            if (!ready(fd)) return;
            ssize_t r = ::read(fd.get(), chunk.data(), chunk.size());
            if (r > 0) {
                sink(std::string_view(chunk.data(), static_cast<std::size_t>(r)));
                if (exited) drain_until = after(now, 1.0);
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        };
        drain(out.read, [&](std::string_view d) { result.out.append(d); });
        drain(err.read, [&](std::string_view d) { result.err.append(d); });
        drain(fd3.read, [&](std::string_view d) { lines.feed(d); });
        if (!fd3.read) lines.finish();
        if (result.out.size() > out_limit) {
            kill_tree(reaper, 0);
            return OutputTooLarge{out_limit - kHeaderAllowance};
        }
        lines.progress_due(now);

        if (!exited) {
            reaper.reap();
            if (reaper.main_status) {
                exited = true;
                in.write.reset();
                // Whatever it left behind goes now; their pipe ends close with them.
                kill_tree(reaper, 0);
                drain_until = after(Clock::now(), 1.0);
            }
        }
    }
    lines.finish();
    lines.flush_progress();
    result.wait_status = *reaper.main_status;
    return result;
}

}  // namespace korvel::cgi
