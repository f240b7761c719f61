// A worker program for tests: speaks the worker protocol over the channel named by
// KWS_0MQ_SOCKET, with behaviours chosen by the environment (at start) and by the descriptor's
// "program" (per call).
//
// Start-up, from the environment:
//   KWS_TEST_START        "" (go online), "never_online", "traceback", "exit"
//   KWS_TEST_REGISTER     cleanup actions sent before going online: "class:value;class:value"
//   KWS_TEST_SPAWN_CHILD  "1": start a child process first (it sleeps until killed)
//   KWS_TEST_IGNORE_TERM  "1": ignore SIGTERM (worker and child)
//   KWS_TEST_USER, KWS_TEST_PASSWORD  replace the PLAIN credentials presented
//   KWS_TEST_RECONNECT    "1": close the channel after each answer and open a new one (as a
//                         worker that re-creates its socket does), then note "<pid> reconnected"
//                         in KWS_TEST_CALLS_FILE
//   KWS_TEST_STARTS_FILE  a file that gets one line "<pid>" per start
//   KWS_TEST_CALLS_FILE   a file that gets one line "<pid> <program>" per call received
//   KWS_TEST_ECHO_ENV     comma-separated names of variables that echo answers report
//   KWS_TEST_BEGUN_FILE   the file of the "begun" step
//   KWS_TEST_SNAPSHOT_FILE  a file read once at start; echo answers report its content as
//                         "snapshot" (what a restarted worker sees of a file it reads at start)
//   KWS_TEST_RECORD_DIR   the folder of the "record" step's files
//   KWS_TEST_MARKS        the folder of the "mark" step
//
// Per call, "program" is a list of steps separated by ";", all run in order; a call that no
// step has ended is ended with "echo" after the last step:
//   echo              answer <status> with a JSON echo of what was received
//   status:N          the status code of the answer (default 200)
//   reply:TEXT        answer <status> with TEXT as body
//   body              answer <status> with the request body as it came
//   reply_res:NAME    answer <status> with the text of member NAME of the call's "RES"
//   record:NAME       append the echo of this call as one line to KWS_TEST_RECORD_DIR/NAME
//   onemsg:TEXT       answer <status> with the retcode word and TEXT as two frames of one message
//   noreply           send the retcode word, then exit without the body
//   sleep:S           sleep S seconds
//   exit:N            exit with status N without answering (what was sent is delivered first)
//   progress:N        send a progress word
//   register:C:V      send a register word with class C and value V (V may hold ":" and "|")
//   rawregister:T     send a register word whose arguments are T as they stand
//   traceback:C       end the call with a traceback word of class C
//   timedout          end the call with the timedout word
//   raw:T             send MAGIC followed by T
//   silent            never answer
//   mark              note this run in the folder KWS_TEST_MARKS: a file named by the request
//                     body's letters, digits, "-" and "_", created only when missing; a run that
//                     finds it there already creates that name with ".again" appended instead
//   begun             append a line "<pid>" to the file KWS_TEST_BEGUN_FILE (a test sees that the
//                     call has begun)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/json_text.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "worker_channel.hpp"

namespace {

namespace json = boost::json;
using namespace korvel;

std::string env_or(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Appends `line` and a newline in one write, so that lines of two workers never interleave.
void append_line(const std::string& path, std::string line) {
    line += '\n';
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string slurp_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t g_parent = 0;
std::optional<std::string> g_snapshot;  // KWS_TEST_SNAPSHOT_FILE as read at start
bool parent_gone() { return ::getppid() != g_parent; }

// Sleeps in short slices, leaving when the server that started us is gone.
void nap(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (parent_gone()) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The channel as any worker opens it (the shared worker end), with the credentials that the
// environment may replace.
WorkerChannel open_channel() {
    ChannelAddress address{env_or(CHANNEL_SOCKET_VAR),
                           env_or("KWS_TEST_PASSWORD", env_or(CHANNEL_PASSWORD_VAR))};
    WorkerChannel::Options o;
    o.user = env_or("KWS_TEST_USER", std::string(CHANNEL_USER));
    o.stop = parent_gone;
    o.linger = std::chrono::milliseconds(2000);
    try {
        return WorkerChannel(address, std::move(o));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kws_test_worker: %s\n", e.what());
        // A refused worker stays, never online, until the server ends it.
        while (!parent_gone()) nap(1.0);
        std::_Exit(3);
    }
}

class Worker {
  public:
    Worker(pid_t child) : child_(child), channel_(open_channel()) {}

    void send(std::string_view frame) { channel_.send(frame); }

    [[noreturn]] void exit_now(int code) {
        // Flush first so that what was sent reaches the server before the process ends.
        channel_.close(true);
        std::_Exit(code);
    }

    [[noreturn]] void idle_forever() {
        while (true) nap(1.0);
    }

    void start() {
        for (const auto& action : split(env_or("KWS_TEST_REGISTER"), ';')) {
            if (action.empty()) continue;
            auto colon = action.find(':');
            send(create_register(action.substr(0, colon),
                                 colon == std::string::npos ? "" : action.substr(colon + 1)));
        }
        std::string mode = env_or("KWS_TEST_START");
        if (mode == "exit") exit_now(2);
        if (mode == "traceback") {
            send(create_traceback("ImportError", {"Traceback (most recent call last):\n", "  in start|up\n",
                                                  "ImportError: no module named 'kws'\n"}));
            idle_forever();
        }
        if (mode == "never_online") idle_forever();
        send(ONLINE);
    }

    void serve() {
        // The receive waits by itself, as a plain peer would; the server that started us is
        // looked for between waits.
        ServeOptions o;
        o.stop = parent_gone;
        const bool reconnect = env_or("KWS_TEST_RECONNECT") == "1";
        serve_calls(channel_, o, [this, reconnect](std::string_view payload, std::string_view body) {
            call(std::string(payload), std::string(body));
            if (reconnect) {
                channel_.close(true);
                channel_ = open_channel();
                std::string calls = env_or("KWS_TEST_CALLS_FILE");
                if (!calls.empty()) append_line(calls, std::to_string(::getpid()) + " reconnected");
            }
            return 200;
        });
        exit_now(3);
    }

  private:
    // One write per line, so that the lines of several workers never mix.
    static void record_call(const std::string& program) {
        std::string calls = env_or("KWS_TEST_CALLS_FILE");
        if (calls.empty()) return;
        std::string line = std::to_string(::getpid()) + " " + program + "\n";
        int fd = ::open(calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        ssize_t n = fd < 0 ? -1 : ::write(fd, line.data(), line.size());
        if (fd >= 0) ::close(fd);
        if (n != static_cast<ssize_t>(line.size()))
            std::fprintf(stderr, "kws_test_worker: cannot record a call in '%s'\n", calls.c_str());
    }

    void answer(int status, const std::string& body) {
        // Two messages, written together.
        channel_.send_messages({create_retcode(status), body});
    }

    std::string echo(const json::object& payload, const std::string& payload_text, const std::string& body,
                     double begin) {
        json::object out;
        out["pid"] = ::getpid();
        out["child"] = child_;
        out["SVC"] = payload.contains("SVC") ? payload.at("SVC") : json::value();
        out["SES"] = payload.contains("SES") ? payload.at("SES") : json::value();
        out["RES"] = payload.contains("RES") ? payload.at("RES") : json::value();
        out["body"] = body;
        out["json"] = payload_text;
        json::object env;
        std::string names = "KWS_CONFIG_FILE,KWS_0MQ_SOCKET," + env_or("KWS_TEST_ECHO_ENV");
        for (const auto& name : split(names, ',')) {
            if (name.empty()) continue;
            if (const char* v = std::getenv(name.c_str())) env[name] = v;
        }
        out["env"] = std::move(env);
        if (g_snapshot) out["snapshot"] = *g_snapshot;
        out["begin"] = begin;
        out["end"] = now_seconds();
        return to_json(out);
    }

    void call(const std::string& payload_text, const std::string& body) {
        double begin = now_seconds();
        json::object payload;
        std::string program;
        try {
            payload = json::parse(payload_text).as_object();
            program = std::string(payload.at("SVC").at("program").as_string());
        } catch (const std::exception& e) {
            record_call("(unreadable)");
            send(create_traceback("ValueError", {std::string("bad submit message: ") + e.what() + "\n"}));
            return;
        }
        record_call(program);
        int status = 200;
        bool ended = false;  // later steps still run: "reply:x;exit:0" answers, then exits
        for (const auto& step : split(program, ';')) {
            auto colon = step.find(':');
            std::string op = step.substr(0, colon);
            std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
            if (op == "echo") {
                answer(status, echo(payload, payload_text, body, begin));
                ended = true;
            } else if (op == "status") {
                status = std::stoi(arg);
            } else if (op == "reply") {
                answer(status, arg);
                ended = true;
            } else if (op == "body") {
                answer(status, body);
                ended = true;
            } else if (op == "reply_res") {
                const json::value* res = payload.if_contains("RES");
                const json::value* v = res && res->is_object() ? res->get_object().if_contains(arg) : nullptr;
                answer(status, !v ? "" : v->is_string() ? std::string(v->get_string()) : to_json(*v));
                ended = true;
            } else if (op == "record") {
                append_line(env_or("KWS_TEST_RECORD_DIR", ".") + "/" + arg,
                            echo(payload, payload_text, body, begin));
            } else if (op == "onemsg") {
                channel_.send_message({create_retcode(status), arg});
                ended = true;
            } else if (op == "noreply") {
                send(create_retcode(status));
                exit_now(0);
            } else if (op == "sleep") {
                nap(std::stod(arg));
            } else if (op == "exit") {
                exit_now(std::stoi(arg));
            } else if (op == "progress") {
                send(create_progress(std::stoll(arg)));
            } else if (op == "register") {
                auto c2 = arg.find(':');
                send(create_register(arg.substr(0, c2), c2 == std::string::npos ? "" : arg.substr(c2 + 1)));
            } else if (op == "rawregister") {
                send(std::string(REGISTER_TEMPLATE) + arg);
            } else if (op == "traceback") {
                send(create_traceback(arg, {"Traceback (most recent call last):\n",
                                            "  File \"prog|x\", line 1\n", arg + ": it failed\n"}));
                ended = true;
            } else if (op == "timedout") {
                send(TIMEDOUT);
                ended = true;
            } else if (op == "raw") {
                send(std::string(MAGIC) + arg);
            } else if (op == "silent") {
                idle_forever();
            } else if (op == "mark") {
                mark(env_or("KWS_TEST_MARKS"), body);
            } else if (op == "begun") {
                std::ofstream(env_or("KWS_TEST_BEGUN_FILE"), std::ios::app) << ::getpid() << "\n";
            }
        }
        if (!ended) answer(status, echo(payload, payload_text, body, begin));
    }

    static void mark(const std::string& dir, const std::string& body) {
        std::string name;
        for (char c : body)
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') name += c;
        std::string path = dir + "/" + name;
        // O_EXCL: of two runs of one batch, on one node or two, only the first creates it.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) fd = ::open((path + ".again").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (fd < 0) return;
        std::string line = std::to_string(::getpid()) + "\n";
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }

    pid_t child_;
    WorkerChannel channel_;
};

}  // namespace

int main() {
    g_parent = ::getppid();
    if (env_or("KWS_TEST_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
    std::string snapshot = env_or("KWS_TEST_SNAPSHOT_FILE");
    if (!snapshot.empty()) g_snapshot = slurp_file(snapshot);
    std::string starts = env_or("KWS_TEST_STARTS_FILE");
    if (!starts.empty()) std::ofstream(starts, std::ios::app) << ::getpid() << "\n";

    pid_t child = 0;
    if (env_or("KWS_TEST_SPAWN_CHILD") == "1") {
        // Before the channel exists, so the child holds no connection of its own.
        child = ::fork();
        if (child == 0) {
            for (int i = 0; i < 600; ++i) ::usleep(100000);
            std::_Exit(0);
        }
    }
    Worker w(child);
    w.start();
    w.serve();
}
