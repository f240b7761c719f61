// kws_cgi_worker: a worker program that runs each call's service program as a child process,
// CGI-like (see README.md beside this file). Pooled by default: it serves call after call until
// the server ends it, or until a call ends other than with 200, after which the server would
// restart it anyway. With --batch it serves one call and exits.
// Owns: the channel; the process tree of the call in progress. Threads: the main thread alone.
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

#include "cgi_call.hpp"
#include "cgi_messages.hpp"
#include "cgi_output.hpp"
#include "cgi_runner.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/sig_names.hpp"
#include "worker_channel.hpp"
#include "libkwsproto/kwsproto.hpp"

namespace {

namespace json = boost::json;
using namespace korvel;
using namespace korvel::cgi;

constexpr const char* kProgramName = "kws_cgi_worker";
// How long the last words may take to reach the server once the worker is done.
constexpr auto kLinger = std::chrono::milliseconds(5000);

// Written only by on_signal; volatile sig_atomic_t lets the main loop read the handler's write.
volatile sig_atomic_t g_signal = 0;
// Set at the start of main; after the server dies the process is reparented, so getppid no longer
// matches.
pid_t g_parent = 0;

// The handler only records the signal; every reaction happens where should_stop is polled.
void on_signal(int signo) { g_signal = signo; }

bool parent_gone() { return ::getppid() != g_parent; }
// The one stop test shared by the serve loop, the channel and run_program's abandon hook.
bool should_stop() { return g_signal != 0 || parent_gone(); }

void warn(const std::string& text) {
    std::cerr << kProgramName << "[" << ::getpid() << "]: " << text << std::endl;
}

struct Options {
    bool batch = false;
    // --pass-env names are added to the defaults; they never replace them.
    std::vector<std::string> pass_env = kDefaultPassEnv;
};

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << kProgramName << ": " << problem << "\n";
    std::cerr << "usage: " << kProgramName << " [--batch] [--pass-env NAME]...\n"
              << "  --batch          serve one call, then exit (the batch command of a language)\n"
              << "  --pass-env NAME  let programs inherit this variable of the worker's environment;\n"
              << "                   NAME* for every name that begins with NAME, * for all\n";
    // Exit status 0 after --help, 2 after a bad argument.
    std::exit(problem.empty() ? 0 : 2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--batch") {
            o.batch = true;
        } else if (a == "--pooled") {
            // The last of --batch and --pooled wins.
            o.batch = false;
        } else if (a == "--pass-env") {
            if (i + 1 >= argc) usage("--pass-env needs a variable name");
            o.pass_env.push_back(argv[++i]);
        } else if (a.starts_with("--pass-env=")) {
            // "--pass-env=" is 11 characters, so "--pass-env=LANG" adds "LANG".
            o.pass_env.push_back(a.substr(11));
        } else if (a == "--help" || a == "-h") {
            usage("");
        } else {
            usage("unknown argument '" + a + "'");
        }
    }
    return o;
}

class Worker {
  public:
    // The environment and the working folder are read once here; every call builds its spec from
    // these same snapshots.
    Worker(WorkerChannel& channel, const Options& options)
        : channel_(channel),
          options_(options),
          env_(process_environment()),
          cwd_(std::filesystem::current_path().string()) {}

    /// Serves calls until the worker must stop, after one call in batch mode, and after a call
    /// that ended other than with 200: the server restarts a pooled worker then in any case, and
    /// finds it gone instead of waiting for it to end.
    void serve() {
        ServeOptions o;
        o.one_call = options_.batch;
        o.stop_unless_200 = true;
        o.stop = should_stop;
        // The callback reports 200 only when a 200 answer actually went out; any other value, with
        // stop_unless_200, ends the loop.
        serve_calls(channel_, o, [this](std::string_view payload, std::string_view body) {
            // Reset for each call, so a call that ends with a traceback, a timeout or nothing
            // reports 0.
            answered_200_ = false;
            call(payload, body);
            return answered_200_ ? 200 : 0;
        });
    }

  private:
    void traceback(std::string_view cls, std::vector<std::string> lines) {
        // Lines may carry raw bytes from a program's standard error, so each is made valid UTF-8
        // before it is sent.
        for (auto& l : lines) l = to_valid_utf8(l);
        channel_.send(create_traceback(cls, lines));
    }

    // A failed send also counts as not 200. For example, a program that answers 404 leaves the
    // flag false, and the worker stops after that call.
    void answer(std::int64_t status, std::string_view body) {
        // One message of two frames: the server reads both after a single wake-up.
        answered_200_ = channel_.send_message({create_retcode(status), body}) && status == 200;
    }

    void call(std::string_view payload, std::string_view body) {
        json::object svc, ses, res;
        CallSpec spec;
        try {
            json::value v = parse_json(payload);
            const json::object& o = v.as_object();
            // A missing key, or one that is not an object, throws and becomes a ValueError
            // traceback below; no program is started.
            for (auto [key, target] :
                 {std::pair{"SVC", &svc}, std::pair{"SES", &ses}, std::pair{"RES", &res}}) {
                auto it = o.find(key);
                if (it == o.end() || !it->value().is_object())
                    throw ValueError(std::string("The submit message holds no object '") + key + "'");
                *target = it->value().as_object();
            }
            std::vector<std::string> skipped;
            // Skipped resource variables are only warned about; the call still runs without them.
            spec = make_call_spec(svc, ses, res, env_, options_.pass_env, cwd_, &skipped);
            for (const auto& name : skipped)
                warn("resource variable '" + name + "' left out: an environment cannot hold it");
        } catch (const std::exception& e) {
            traceback(kValueError, {std::string(kValueError) + ": " + e.what() + "\n"});
            return;
        }

        // The request limit is checked before any process starts; the answer carries a JSON object
        // holding the exception code.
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
        // Lets run_program give up on the program once a stop signal has arrived or the server is
        // gone.
        hooks.abandon = should_stop;
        RunOutcome outcome;
        try {
            outcome = run_program(spec, body, hooks);
        } catch (const std::exception& e) {
            traceback(error_kind(e), {error_text(e) + "\n"});
            return;
        }
        // Dispatches to the finish overload that matches the outcome's alternative.
        std::visit([&](auto& o) { finish(spec, o); }, outcome);
    }

    void finish(const CallSpec& spec, Exited& r) {
        int st = r.wait_status;
        // Only an exit status of 0 has its standard output read as an answer; any other exit, or
        // death by a signal, becomes a ProgramError traceback.
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
            auto parsed = parse_program_output(r.out);
            if (auto* problem = std::get_if<std::string>(&parsed)) {
                traceback(kStatusLineError,
                          {"Program '" + spec.program + "' (pid " + std::to_string(r.pid) + ")\n",
                           std::string(kStatusLineError) + ": " + *problem + "\n"});
                return;
            }
            const auto& a = std::get<ProgramAnswer>(parsed);
            // A view into r.out from body_offset onward, so the body is not copied again.
            std::string_view body = std::string_view(r.out).substr(a.body_offset);
            // Only the body is measured against the response size, not the part before
            // body_offset.
            if (spec.response_limit && body.size() > *spec.response_limit) {
                too_large(spec);
                return;
            }
            answer(a.status, body);
            return;
        }
        // For example, exit(3) gives "exited with status 3"; a signal gives its number followed by
        // its name in parentheses.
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
            // The newline keeps the final ProgramError line on a line of its own.
            if (tail.back() != '\n') tail += "\n";
            lines.push_back(std::move(tail));
        }
        lines.push_back(std::string(kProgramError) + ": '" + spec.program + "' " + how + "\n");
        traceback(kProgramError, std::move(lines));
    }

    // A timeout sends the TIMEDOUT word and no traceback; answered_200_ stays false, so the worker
    // stops.
    void finish(const CallSpec&, TimedOut&) { channel_.send(TIMEDOUT); }

    void finish(const CallSpec& spec, OutputTooLarge&) { too_large(spec); }

    void finish(const CallSpec&, StartFailed& r) {
        traceback(kOSError, {std::string(kOSError) + ": " + r.message + "\n"});
    }

    // Nothing is sent: the worker is already stopping.
    void finish(const CallSpec&, Abandoned&) {}

    void too_large(const CallSpec& spec) {
        traceback(kResponseTooLarge, {std::string(kResponseTooLarge) + ": the output of '" + spec.program +
                                      "' is larger than the response size of " +
                                      std::to_string(*spec.response_limit) + " bytes\n"});
    }

    WorkerChannel& channel_;
    // Held by reference, so the Options must outlive the Worker; main keeps them for the whole
    // run.
    const Options& options_;
    const std::map<std::string, std::string> env_;
    const std::string cwd_;
    bool answered_200_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    // Recorded before anything else so that parent_gone can detect reparenting from the first
    // check on.
    g_parent = ::getppid();
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);  // exit statuses are read with waitpid
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // sa_flags is 0, with no SA_RESTART, so a blocking call interrupted by these signals returns
    // EINTR and the loop gets to see g_signal.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    become_subreaper();

    // Service programs run as the same user: the channel's password leaves this process's
    // environment block as the channel opens, and /proc/<pid>/environ is unreadable to them.
    ::prctl(PR_SET_DUMPABLE, 0);
    WorkerChannel::Options channel_options;
    channel_options.stop = should_stop;
    channel_options.linger = kLinger;
    auto channel = open_worker_channel(kProgramName, std::move(channel_options));
    // Exit status 2 when no channel could be opened, before any call is served.
    if (!channel) return 2;
    int rc = 0;
    try {
        Worker worker(*channel, options);
        // Calls are served only when the ONLINE word reached the server.
        if (channel->send(ONLINE)) worker.serve();
    } catch (const std::exception& e) {
        warn(std::string("stopping: ") + e.what());
        rc = 1;
    }
    // Runs whether serve returned or threw, after the last call's outcome has been handled.
    kill_descendants(0);
    // close is told whether the server is still there.
    channel->close(!parent_gone());
    return rc;
}
