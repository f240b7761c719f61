// kws_cgi_worker: a worker program that runs each call's service program as a child process,
// CGI-like (see README.md beside this file). Pooled by default: it serves call after call until
// the server ends it, or until a call ends other than with 200, after which the server would
// restart it anyway. With --batch it serves one call and exits.
// Owns: the ZeroMQ context and the channel socket; the process tree of the call in progress.
// Threads: the main thread alone (plus ZeroMQ's own I/O thread, which never enters this code).
// Locks: none.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "cgi_call.hpp"
#include "cgi_messages.hpp"
#include "cgi_output.hpp"
#include "cgi_runner.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/sig_names.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "libproc0parent/zap_authenticator.hpp"

namespace {

namespace json = boost::json;
using namespace korvel;
using namespace korvel::cgi;

constexpr const char* kProgramName = "kws_cgi_worker";
// How long queued words may take to reach the server once the worker is done.
constexpr int kLingerMs = 5000;
constexpr int kPollMs = 500;

volatile sig_atomic_t g_signal = 0;
pid_t g_parent = 0;

void on_signal(int signo) { g_signal = signo; }

bool parent_gone() { return ::getppid() != g_parent; }
bool should_stop() { return g_signal != 0 || parent_gone(); }

void warn(const std::string& text) {
    std::cerr << kProgramName << "[" << ::getpid() << "]: " << text << std::endl;
}

struct Options {
    bool batch = false;
    std::vector<std::string> pass_env = kDefaultPassEnv;
};

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << kProgramName << ": " << problem << "\n";
    std::cerr << "usage: " << kProgramName << " [--batch] [--pass-env NAME]...\n"
              << "  --batch          serve one call, then exit (the batch command of a language)\n"
              << "  --pass-env NAME  let programs inherit this variable of the worker's environment;\n"
              << "                   NAME* for every name that begins with NAME, * for all\n";
    std::exit(problem.empty() ? 0 : 2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--batch") {
            o.batch = true;
        } else if (a == "--pooled") {
            o.batch = false;
        } else if (a == "--pass-env") {
            if (i + 1 >= argc) usage("--pass-env needs a variable name");
            o.pass_env.push_back(argv[++i]);
        } else if (a.starts_with("--pass-env=")) {
            o.pass_env.push_back(a.substr(11));
        } else if (a == "--help" || a == "-h") {
            usage("");
        } else {
            usage("unknown argument '" + a + "'");
        }
    }
    return o;
}

// The worker's end of the channel: a PAIR socket, PLAIN client.
class Channel {
  public:
    Channel(const std::string& endpoint, const std::string& password)
        : socket_(ctx_, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::linger, kLingerMs);
        socket_.set(zmq::sockopt::sndtimeo, kPollMs);
        socket_.set(zmq::sockopt::rcvtimeo, kPollMs);
        socket_.set(zmq::sockopt::plain_username, ZAP_PLAIN_USER);
        socket_.set(zmq::sockopt::plain_password, password);
        socket_.connect(endpoint);
    }

    /// Sends one frame (with `more`, the first frames of a message whose last frame follows),
    /// waiting while the server does not take it; false when the worker has to stop meanwhile.
    bool send(std::string_view frame, bool more = false) {
        auto flags = more ? zmq::send_flags::sndmore : zmq::send_flags::none;
        while (true) {
            try {
                if (socket_.send(zmq::buffer(frame.data(), frame.size()), flags)) return true;
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR) throw;
            }
            if (should_stop()) return false;
        }
    }

    /// The frames of one message, or none when nothing came within kPollMs. The receive waits
    /// by itself (no poll before each message); a signal ends it early.
    std::optional<std::vector<std::string>> recv() {
        zmq::message_t m;
        try {
            if (!socket_.recv(m)) return std::nullopt;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) return std::nullopt;
            throw;
        }
        std::vector<std::string> frames{m.to_string()};
        while (m.more()) {
            if (!socket_.recv(m, zmq::recv_flags::dontwait)) break;
            frames.push_back(m.to_string());
        }
        return frames;
    }

    /// Closes the socket; with `flush`, waits (up to the linger time) for queued words to leave.
    void close(bool flush) {
        if (!flush) socket_.set(zmq::sockopt::linger, 0);
        socket_.close();
        ctx_.close();
    }

  private:
    zmq::context_t ctx_;
    zmq::socket_t socket_;
};

class Worker {
  public:
    Worker(Channel& channel, const Options& options)
        : channel_(channel),
          options_(options),
          env_(process_environment()),
          cwd_(std::filesystem::current_path().string()) {}

    /// Serves calls until the worker must stop, after one call in batch mode, and after a call
    /// that ended other than with 200: the server restarts a pooled worker then in any case, and
    /// finds it gone instead of waiting for it to end.
    void serve() {
        while (!should_stop()) {
            auto frames = channel_.recv();
            if (!frames || frames->size() != 3 || !is_submit((*frames)[0])) continue;
            answered_200_ = false;
            call((*frames)[1], (*frames)[2]);
            if (options_.batch || !answered_200_) return;
        }
    }

  private:
    void traceback(std::string_view cls, std::vector<std::string> lines) {
        for (auto& l : lines) l = to_valid_utf8(l);
        channel_.send(create_traceback(cls, lines));
    }

    void answer(std::int64_t status, std::string_view body) {
        // One message of two frames: the server reads both after a single wake-up.
        answered_200_ = channel_.send(create_retcode(status), true) && channel_.send(body) && status == 200;
    }

    void call(const std::string& payload, const std::string& body) {
        json::object svc, ses, res;
        CallSpec spec;
        try {
            json::value v = parse_json(payload);
            const json::object& o = v.as_object();
            for (auto [key, target] :
                 {std::pair{"SVC", &svc}, std::pair{"SES", &ses}, std::pair{"RES", &res}}) {
                auto it = o.find(key);
                if (it == o.end() || !it->value().is_object())
                    throw ValueError(std::string("The submit message holds no object '") + key + "'");
                *target = it->value().as_object();
            }
            std::vector<std::string> skipped;
            spec = make_call_spec(svc, ses, res, env_, options_.pass_env, cwd_, &skipped);
            for (const auto& name : skipped)
                warn("resource variable '" + name + "' left out: an environment cannot hold it");
        } catch (const std::exception& e) {
            traceback(kValueError, {std::string(kValueError) + ": " + e.what() + "\n"});
            return;
        }

        if (spec.request_limit && body.size() > *spec.request_limit) {
            json::object err;
            err["Exception"] = kRequestTooLargeCode;
            answer(kRequestTooLargeStatus, to_json(err));
            return;
        }

        RunHooks hooks;
        hooks.on_progress = [this](std::int64_t v) { channel_.send(create_progress(v)); };
        hooks.on_register = [this](const std::string& cls, const std::string& value) {
            channel_.send(create_register(cls, value));
        };
        hooks.abandon = should_stop;
        RunOutcome outcome;
        try {
            outcome = run_program(spec, body, hooks);
        } catch (const std::exception& e) {
            traceback(error_kind(e), {error_text(e) + "\n"});
            return;
        }
        std::visit([&](auto& o) { finish(spec, o); }, outcome);
    }

    void finish(const CallSpec& spec, Exited& r) {
        int st = r.wait_status;
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
            auto parsed = parse_program_output(r.out);
            if (auto* problem = std::get_if<std::string>(&parsed)) {
                traceback(kStatusLineError,
                          {"Program '" + spec.program + "' (pid " + std::to_string(r.pid) + ")\n",
                           std::string(kStatusLineError) + ": " + *problem + "\n"});
                return;
            }
            const auto& a = std::get<ProgramAnswer>(parsed);
            std::string_view body = std::string_view(r.out).substr(a.body_offset);
            if (spec.response_limit && body.size() > *spec.response_limit) {
                too_large(spec);
                return;
            }
            answer(a.status, body);
            return;
        }
        std::string how = WIFEXITED(st) ? "exited with status " + std::to_string(WEXITSTATUS(st))
                                        : "was killed by signal " + std::to_string(WTERMSIG(st)) + " (" +
                                              signal_name(WTERMSIG(st)) + ")";
        std::vector<std::string> lines;
        std::string tail = r.err.text();
        if (tail.empty()) {
            lines.push_back("Program '" + spec.program + "' (pid " + std::to_string(r.pid) +
                            ") wrote nothing on its standard error\n");
        } else {
            lines.push_back("Standard error of '" + spec.program + "' (pid " + std::to_string(r.pid) + ")" +
                            (r.err.truncated() ? ", last lines" : "") + ":\n");
            if (tail.back() != '\n') tail += "\n";
            lines.push_back(std::move(tail));
        }
        lines.push_back(std::string(kProgramError) + ": '" + spec.program + "' " + how + "\n");
        traceback(kProgramError, std::move(lines));
    }

    void finish(const CallSpec&, TimedOut&) { channel_.send(TIMEDOUT); }

    void finish(const CallSpec& spec, OutputTooLarge&) { too_large(spec); }

    void finish(const CallSpec&, StartFailed& r) {
        traceback(kOSError, {std::string(kOSError) + ": " + r.message + "\n"});
    }

    void finish(const CallSpec&, Abandoned&) {}

    void too_large(const CallSpec& spec) {
        traceback(kResponseTooLarge, {std::string(kResponseTooLarge) + ": the output of '" + spec.program +
                                      "' is larger than the response size of " +
                                      std::to_string(*spec.response_limit) + " bytes\n"});
    }

    Channel& channel_;
    const Options& options_;
    const std::map<std::string, std::string> env_;
    const std::string cwd_;
    bool answered_200_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    const char* endpoint = std::getenv("KWS_0MQ_SOCKET");
    char* password_env = std::getenv("KWS_0MQ_UUID");
    if (!endpoint || !password_env) {
        warn("KWS_0MQ_SOCKET and KWS_0MQ_UUID must be set: this program is started by the server");
        return 2;
    }
    // Service programs run as the same user: take the channel password out of this process's
    // environment block and make /proc/<pid>/environ unreadable to them.
    const std::string password(password_env);
    std::memset(password_env, 'x', password.size());
    ::prctl(PR_SET_DUMPABLE, 0);
    g_parent = ::getppid();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);  // exit statuses are read with waitpid
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    become_subreaper();

    // ZeroMQ's thread inherits a mask without these, so they reach the main thread's waits.
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    int rc = 0;
    {
        std::optional<Channel> channel;
        try {
            channel.emplace(endpoint, password);
        } catch (const std::exception& e) {
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            warn(std::string("cannot open the channel: ") + e.what());
            return 2;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        try {
            Worker worker(*channel, options);
            if (channel->send(ONLINE)) worker.serve();
        } catch (const std::exception& e) {
            warn(std::string("stopping: ") + e.what());
            rc = 1;
        }
        kill_descendants(0);
        channel->close(!parent_gone());
    }
    return rc;
}
