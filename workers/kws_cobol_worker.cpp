// kws_cobol_worker: a worker program that runs COBOL service programs in its own process on
// GnuCOBOL (see README.md beside this file). libcob is initialised once; each call resolves the
// descriptor's module in the modules folder, CALLs it with the body and the answer buffers of the
// copybook KWSCALL.cpy, and CANCELs it so that the next call finds fresh WORKING-STORAGE.
// Pooled by default: it serves call after call until the server ends it, or until a call ends
// other than with 200, after which the server restarts it anyway. With --batch it serves one call.
// Every way a program can end the process (a runtime error, STOP RUN, a crash signal) is reported
// to the server before the process goes.
// Owns: the channel, libcob's runtime, the two 8 MiB buffers. Threads: the main thread runs
// everything (libcob is not thread-safe); a watchdog thread only looks for the death of the
// server. Locks: none.
#include <dlfcn.h>
#include <fcntl.h>
#include <libcob.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cgi_output.hpp"
#include "cobol_env.hpp"
#include "cobol_messages.hpp"
#include "cobol_module.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/sig_names.hpp"
#include "worker_channel.hpp"
#include "libkwsproto/kwsproto.hpp"

namespace {

namespace json = boost::json;
using namespace korvel;
using namespace korvel::cobol;

constexpr const char* kProgramName = "kws_cobol_worker";
// How long the last words may take to reach the server once the worker is done.
constexpr auto kLinger = std::chrono::milliseconds(5000);
// Progress goes out at most this often; the last value of a call always goes out.
constexpr double kProgressInterval = 0.1;

volatile sig_atomic_t g_stop = 0;
pid_t g_parent = 0;

void warn(const std::string& text) {
    std::cerr << kProgramName << "[" << ::getpid() << "]: " << text << std::endl;
}

double monotonic_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Options {
    bool batch = false;
    std::string modules;
};

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << kProgramName << ": " << problem << "\n";
    std::cerr << "usage: " << kProgramName << " --modules DIR [--batch]\n"
              << "  --modules DIR  the folder of the service modules (NAME.so, built with cobc -m)\n"
              << "  --batch        serve one call, then exit (the batch command of a language)\n";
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
        } else if (a == "--modules") {
            if (i + 1 >= argc) usage("--modules needs a folder");
            o.modules = argv[++i];
        } else if (a.starts_with("--modules=")) {
            o.modules = a.substr(10);
        } else if (a == "--help" || a == "-h") {
            usage("");
        } else {
            usage("unknown argument '" + a + "'");
        }
    }
    if (o.modules.empty()) usage("--modules is required");
    return o;
}

// The call in progress, as libcob's exit procedure, the crash handlers and the entry points that
// programs CALL see it: they run outside the worker's own call stack.
struct Running {
    WorkerChannel* channel = nullptr;
    volatile sig_atomic_t in_call = 0;
    volatile sig_atomic_t ending = 0;  // the word that ends the process is on its way
    std::string program;
    std::int32_t call[5] = {};  // KWS-CALL
    char* request = nullptr;
    char* response = nullptr;
    std::uint64_t response_limit = kBufferSize;
    bool runtime_error = false;
    std::string error_message;
    double last_progress = -1;
    std::optional<std::int64_t> pending_progress;
    std::string modules;
};
Running g;

enum CallField { kVersion = 0, kStatus, kRequestLen, kResponseCap, kResponseLen };

void traceback(std::string_view cls, std::vector<std::string> lines) {
    for (auto& l : lines) l = cgi::to_valid_utf8(l);
    g.channel->send(create_traceback(cls, lines));
}

std::string program_label() { return "Program '" + g.program + "' (pid " + std::to_string(::getpid()) + ")"; }

void send_progress(std::int64_t value) {
    g.pending_progress.reset();
    g.last_progress = monotonic_seconds();
    g.channel->send(create_progress(value));
}

void flush_progress() {
    if (g.pending_progress) send_progress(*g.pending_progress);
}

/// Sends what the program left in KWS-CALL and KWS-RESPONSE, or a traceback when that is no
/// answer. Returns the status sent, 0 for a traceback.
int send_program_answer() {
    flush_progress();
    std::int32_t status = g.call[kStatus];
    std::int32_t length = g.call[kResponseLen];
    if (status < 100 || status > 599) {
        traceback(kProgramError, {program_label() + "\n", std::string(kProgramError) + ": KWS-STATUS is " +
                                                              std::to_string(status) +
                                                              ", not an HTTP status from 100 to 599\n"});
        return 0;
    }
    if (length < 0 || static_cast<std::uint64_t>(length) > kBufferSize) {
        traceback(kProgramError,
                  {program_label() + "\n", std::string(kProgramError) + ": KWS-RESPONSE-LEN is " +
                                               std::to_string(length) + ", not from 0 to " +
                                               std::to_string(kBufferSize) + "\n"});
        return 0;
    }
    if (static_cast<std::uint64_t>(length) > g.response_limit) {
        traceback(kResponseTooLarge, {program_label() + "\n",
                                      std::string(kResponseTooLarge) + ": the answer is " +
                                          std::to_string(length) + " bytes, more than the response size of " +
                                          std::to_string(g.response_limit) + " bytes\n"});
        return 0;
    }
    // One message of two frames: the server reads both after a single wake-up.
    if (!g.channel->send_message(
            {create_retcode(status), std::string_view(g.response, static_cast<std::size_t>(length))}))
        return 0;
    return status;
}

std::string trimmed(const char* data, std::size_t size) {
    std::string s(data, size);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// libcob calls this for a runtime error (under -debug: a bad subscript, a NULL BASED item, a CALL
// of a missing subprogram), with "file:line: message", before it ends the process through the exit
// procedure. It is dropped after one use, so every call registers it again.
int on_cob_error(char* message) {
    g.runtime_error = true;
    g.error_message = message ? message : "";
    return 1;  // let libcob write the message to the log too
}

// libcob's exit procedure: runs for STOP RUN and after a runtime error, before the process ends.
int on_cob_exit() {
    if (!g.in_call || g.ending) return 0;
    g.ending = 1;
    if (g.runtime_error) {
        cob_field* f = cob_intr_exception_status();
        std::string name = f ? trimmed(reinterpret_cast<const char*>(f->data), f->size) : "";
        std::string cls = name.empty() ? std::string(kRuntimeError) : name;
        traceback(cls,
                  {program_label() + " ended by a runtime error\n", cls + ": " + g.error_message + "\n"});
    } else {
        // STOP RUN: what the program set is its answer.
        send_program_answer();
    }
    g.channel->close(true);
    return 0;
}

void on_stop_signal(int signo) {
    if (g.in_call) {
        // A call past its time: the server has given up on it and is ending the worker.
        ::signal(signo, SIG_DFL);
        ::raise(signo);
        return;
    }
    g_stop = signo;
}

void on_crash_signal(int signo) {
    if (g.in_call && !g.ending && g.channel) {
        g.ending = 1;
        // A heap or channel left broken by the crash must not keep the process alive.
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(3);
        traceback(kProgramError, {program_label() + "\n",
                                  std::string(kProgramError) + ": '" + g.program + "' was killed by signal " +
                                      std::to_string(signo) + " (" + signal_name(signo) + ")\n"});
        g.channel->close(true);
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

// Clears the bytes a call used in a buffer, so that the next call (maybe another tenant's) finds
// nothing of this one. Large ranges go back to the kernel, which hands out zeroed pages when they
// are touched again and keeps an idle worker small. The whole buffer is not cleared at every call:
// giving back 16 MiB of page tables per call cost more than the call itself.
void clear_buffer(char* buffer, std::size_t used) {
    used = std::min(used, kBufferSize);
    constexpr std::size_t kGiveBack = 1 << 20;
    if (used >= kGiveBack) {
        std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t length = std::min((used + page - 1) / page * page, kBufferSize);
        if (::madvise(buffer, length, MADV_DONTNEED) == 0) return;
    }
    std::memset(buffer, 0, used);
}

char* map_buffer() {
    void* p = ::mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error(std::string("cannot map a buffer: ") + std::strerror(errno));
    return static_cast<char*>(p);
}

std::optional<std::uint64_t> size_limit(const json::object& svc, std::string_view key) {
    auto it = svc.find(key);
    if (it == svc.end() || !it->value().is_number()) return std::nullopt;
    double v = it->value().to_number<double>();
    if (!(v > 0) || v >= 1.8e19) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : to_json(v); }

class Worker {
  public:
    Worker(WorkerChannel& channel, const Options& options, ModuleResolver& modules)
        : channel_(channel), options_(options), modules_(modules) {}

    /// Serves calls until the worker must stop, after one call in batch mode, and after a call
    /// that ended other than with 200.
    void serve() {
        ServeOptions o;
        o.one_call = options_.batch;
        o.stop_unless_200 = true;
        o.stop = [] { return g_stop != 0; };
        serve_calls(channel_, o,
                    [this](std::string_view payload, std::string_view body) { return call(payload, body); });
    }

  private:
    int answer(int status, const json::object& body) {
        return channel_.send_message({create_retcode(status), to_json(body)}) ? status : 0;
    }

    /// What a call takes from its submit message. A session's calls to one service repeat the
    /// same message, so it is kept and read again only when the text differs.
    struct Prepared {
        std::string payload;
        std::string name;
        std::optional<std::uint64_t> request_size, response_size;
        std::vector<std::pair<std::string, std::string>> vars;
        bool entered = false;  // the call environment was last built from `vars`
    };

    /// The call's part of the submit message, or none after a traceback for a message that
    /// lacks it.
    std::optional<Prepared> prepare(std::string_view payload) {
        json::object svc, ses, res;
        try {
            json::value v = parse_json(payload);
            const json::object& o = v.as_object();
            for (auto [key, target] :
                 {std::pair{"SVC", &svc}, std::pair{"SES", &ses}, std::pair{"RES", &res}}) {
                auto it = o.find(key);
                if (it == o.end() || !it->value().is_object())
                    throw std::invalid_argument(std::string("The submit message holds no object '") + key +
                                                "'");
                *target = it->value().as_object();
            }
        } catch (const std::exception& e) {
            traceback(kValueError, {std::string(kValueError) + ": " + e.what() + "\n"});
            return std::nullopt;
        }
        Prepared p;
        p.payload = payload;
        p.name = svc.contains("program") ? text_of(svc.at("program")) : "";
        p.request_size = size_limit(svc, "request-size");
        p.response_size = size_limit(svc, "response-size");
        p.vars.reserve(res.size() + 3);
        for (const auto& m : res) p.vars.emplace_back(std::string(m.key()), text_of(m.value()));
        p.vars.emplace_back(kEnvSvc, to_json(svc));
        p.vars.emplace_back(kEnvSes, to_json(ses));
        p.vars.emplace_back(kEnvRes, to_json(res));
        return p;
    }

    /// One call; returns the status sent, 0 when the call ended otherwise.
    int call(std::string_view payload, std::string_view body) {
        if (!prepared_ || prepared_->payload != payload) {
            prepared_ = prepare(payload);
            if (!prepared_) return 0;
        }
        Prepared& p = *prepared_;
        std::string why;
        auto entry = modules_.resolve(p.name, &why);
        if (!entry) {
            warn("not calling: " + why);
            return answer(kNotFoundStatus, {{"Exception", kNotFoundCode}});
        }
        std::uint64_t request_limit = std::min<std::uint64_t>(kBufferSize, p.request_size.value_or(kBufferSize));
        if (body.size() > request_limit)
            return answer(kRequestTooLargeStatus, {{"Exception", kRequestTooLargeCode}});

        g.program = p.name;
        g.response_limit = std::min<std::uint64_t>(kBufferSize, p.response_size.value_or(kBufferSize));
        g.runtime_error = false;
        g.last_progress = -1;
        g.pending_progress.reset();
        if (body.size()) std::memcpy(g.request, body.data(), body.size());
        g.call[kVersion] = kCallVersion;
        g.call[kStatus] = 200;
        g.call[kRequestLen] = static_cast<std::int32_t>(body.size());
        g.call[kResponseCap] =
            static_cast<std::int32_t>(std::min<std::uint64_t>(kBufferSize, g.response_limit));
        g.call[kResponseLen] = 0;

        if (p.entered) {
            env_.enter_again();
        } else {
            for (const auto& skipped : env_.enter(p.vars))
                warn("resource variable '" + skipped + "' left out: an environment cannot hold it");
            p.entered = true;
        }
        static int (*error_proc)(char*) = on_cob_error;
        unsigned char install = 0;
        cob_get_global_ptr()->cob_call_params = 2;
        cob_sys_error_proc(&install, &error_proc);

        g.in_call = 1;
        cob_get_global_ptr()->cob_call_params = 3;
        (*entry)(g.call, g.request, g.response);
        // CANCEL puts WORKING-STORAGE back to its VALUE clauses and closes the program's files.
        cob_cancel(p.name.c_str());
        g.in_call = 0;
        env_.leave();

        int status = send_program_answer();
        clear_buffer(g.request, body.size());
        std::int32_t answered = g.call[kResponseLen];
        clear_buffer(g.response, answered > 0 ? static_cast<std::size_t>(answered) : 0);
        return status;
    }

    WorkerChannel& channel_;
    const Options& options_;
    ModuleResolver& modules_;
    CallEnvironment env_;
    std::optional<Prepared> prepared_;
};

// Ends the worker when the server that started it is gone, even in the middle of a program that
// loops: nobody is left to read its answer.
void start_watchdog() {
    std::thread([] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (::getppid() != g_parent) ::_exit(3);
        }
    }).detach();
}

void install_handlers() {
    static std::vector<char> alt_stack(256 * 1024);
    stack_t ss{};
    ss.ss_sp = alt_stack.data();
    ss.ss_size = alt_stack.size();
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_crash_signal;
    sa.sa_flags = SA_ONSTACK;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = 0;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

/// Readies the process for libcob: standard input from /dev/null and DISPLAY to the log
/// (standard error), the modules folder as working folder and library path (libcob looks in "."
/// first), no physical CANCEL (it would invalidate entry points already checked).
std::string prepare_process(const std::string& modules) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        if (null_fd != 0) ::close(null_fd);
    }
    ::dup2(2, 1);
    std::error_code ec;
    std::string folder = std::filesystem::canonical(modules, ec).string();
    if (ec || !std::filesystem::is_directory(folder))
        throw std::runtime_error("the modules folder '" + modules + "' is not a folder");
    if (::chdir(folder.c_str()) != 0)
        throw std::runtime_error("cannot enter the modules folder '" + folder + "'");
    ::setenv("COB_LIBRARY_PATH", folder.c_str(), 1);
    ::unsetenv("COB_PHYSICAL_CANCEL");
    ::unsetenv("COB_PRE_LOAD");
    return folder;
}

}  // namespace

// Entry points that service programs CALL by name; the link exports them (cobol_exports.list).
extern "C" {

/// CALL "KWSPROGRESS" USING BY VALUE n: the progress of the call, sent to the server.
int KWSPROGRESS(void*) {
    if (!g.in_call || g.ending || cob_get_num_params() < 1) return 1;
    std::int64_t value = cob_get_s64_param(1);
    if (monotonic_seconds() - g.last_progress >= kProgressInterval)
        send_progress(value);
    else
        g.pending_progress = value;
    return 0;
}

/// CALL "KWSREGISTER" USING class path: a cleanup action ("delete" a file, "deltree" a folder)
/// that the server carries out once the worker process has ended. Trailing spaces are dropped;
/// a relative path is taken from the modules folder, the worker's working folder.
int KWSREGISTER(void*, void*) {
    if (!g.in_call || g.ending || cob_get_num_params() < 2) return 1;
    auto text = [](int n) {
        int size = cob_get_param_size(n);
        const char* data = static_cast<const char*>(cob_get_param_data(n));
        return data && size > 0 ? trimmed(data, static_cast<std::size_t>(size)) : std::string();
    };
    std::string cls = text(1);
    std::string path = text(2);
    if (cls.empty() || path.empty() || cls.find('|') != std::string::npos) return 1;
    if (!path.starts_with("/")) path = g.modules + "/" + path;
    g.channel->send(create_register(cls, path));
    return 0;
}

}  // extern "C"

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    // Programs run inside this process: the channel's variables leave the environment as the
    // channel opens, and /proc/<pid>/environ is unreadable to them.
    ::prctl(PR_SET_DUMPABLE, 0);
    g_parent = ::getppid();
    WorkerChannel::Options channel_options;
    channel_options.stop = [] { return g_stop != 0; };
    channel_options.linger = kLinger;
    auto channel = open_worker_channel(kProgramName, std::move(channel_options));
    if (!channel) return 2;

    // The watchdog inherits a mask without the stop signals, so these reach the main thread.
    sigset_t stops, previous;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    start_watchdog();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    g.channel = &*channel;

    int rc = 0;
    try {
        g.modules = prepare_process(options.modules);
        ModuleResolver modules(g.modules);
        g.request = map_buffer();
        g.response = map_buffer();
        char* cob_argv[] = {argv[0], nullptr};
        cob_init(1, cob_argv);
        // JSON texts made here need "." as the decimal point, whatever libcob's locale says.
        std::setlocale(LC_NUMERIC, "C");
        // libcob installs handlers of its own; these replace them.
        install_handlers();
        static int (*exit_proc)() = on_cob_exit;
        unsigned char install = 0;
        cob_get_global_ptr()->cob_call_params = 2;
        cob_sys_exit_proc(&install, &exit_proc);
        cob_get_global_ptr()->cob_physical_cancel = 0;

        Worker worker(*channel, options, modules);
        if (channel->send(ONLINE)) worker.serve();
    } catch (const std::exception& e) {
        traceback(kStartError, {std::string(kStartError) + ": " + e.what() + "\n"});
        warn(std::string("stopping: ") + e.what());
        rc = 1;
    }
    channel->close(::getppid() == g_parent);
    return rc;
}
