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
//   KWS_TEST_STARTS_FILE  a file that gets one line "<pid>" per start
//   KWS_TEST_CALLS_FILE   a file that gets one line "<pid> <program>" per call received
//   KWS_TEST_ECHO_ENV     comma-separated names of variables that echo answers report
//
// Per call, "program" is a list of steps separated by ";", all run in order; a call that no
// step has ended is ended with "echo" after the last step:
//   echo              answer <status> with a JSON echo of what was received
//   status:N          the status code of the answer (default 200)
//   reply:TEXT        answer <status> with TEXT as body
//   body              answer <status> with the request body as it came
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
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "libcommon/json_text.hpp"
#include "libkwsproto/kwsproto.hpp"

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

pid_t g_parent = 0;
bool parent_gone() { return ::getppid() != g_parent; }

// Sleeps in short slices, leaving when the server that started us is gone.
void nap(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (parent_gone()) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class Worker {
  public:
    Worker(pid_t child) : child_(child), socket_(ctx_, zmq::socket_type::pair) {
        socket_.set(zmq::sockopt::linger, 2000);
        socket_.set(zmq::sockopt::plain_username, env_or("KWS_TEST_USER", "zeroro"));
        socket_.set(zmq::sockopt::plain_password, env_or("KWS_TEST_PASSWORD", env_or("KWS_0MQ_UUID")));
        socket_.connect(env_or("KWS_0MQ_SOCKET"));
    }

    void send(std::string_view frame, zmq::send_flags flags = zmq::send_flags::none) {
        socket_.send(zmq::buffer(frame.data(), frame.size()), flags);
    }

    [[noreturn]] void exit_now(int code) {
        // Close first so that what was sent reaches the server before the process ends.
        socket_.close();
        ctx_.close();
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
        // A receive that waits by itself, as a plain peer would: no poll before each message.
        socket_.set(zmq::sockopt::rcvtimeo, 500);
        std::vector<std::string> frames;
        zmq::message_t m;
        while (true) {
            // The server that started us is looked for only while idle, not on every call.
            if (!socket_.recv(m)) {
                if (parent_gone()) exit_now(3);
                continue;
            }
            frames.clear();
            frames.push_back(m.to_string());
            while (m.more() && socket_.recv(m)) frames.push_back(m.to_string());
            if (frames.size() != 3 || !is_submit(frames[0])) continue;
            call(frames[1], frames[2]);
        }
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
        send(create_retcode(status));
        send(body);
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
            } else if (op == "onemsg") {
                send(create_retcode(status), zmq::send_flags::sndmore);
                send(arg);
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
            }
        }
        if (!ended) answer(status, echo(payload, payload_text, body, begin));
    }

    pid_t child_;
    zmq::context_t ctx_;
    zmq::socket_t socket_;
};

}  // namespace

int main() {
    g_parent = ::getppid();
    if (env_or("KWS_TEST_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
    std::string starts = env_or("KWS_TEST_STARTS_FILE");
    if (!starts.empty()) std::ofstream(starts, std::ios::app) << ::getpid() << "\n";

    pid_t child = 0;
    if (env_or("KWS_TEST_SPAWN_CHILD") == "1") {
        // Before any ZeroMQ thread exists, so the child is a plain copy that only sleeps.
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
