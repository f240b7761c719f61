// The CGI worker program as the server sees it: real worker processes over real channels, running
// small shell programs written into a temporary service folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cgi_messages.hpp"
#include "cgi_runner.hpp"
#include "libcommon/child_process.hpp"
#include "libcommon/child_reaper.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/uuid.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "libproc0parent/channel_credentials.hpp"
#include "libproc0parent/parent_context.hpp"
#include "libproc0pool/process_executor.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::slurp;
using korvel::testing::TempDir;
using clk = std::chrono::steady_clock;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

/// What the worker sent for one call.
struct Reply {
    std::string kind;  // "retcode", "timedout", "traceback", or "" when nothing ended the call in time
    std::int64_t code = 0;
    std::string body;
    std::string cls;
    std::string text;
    std::vector<std::int64_t> progress;
    std::vector<std::vector<std::string>> registers;
    double elapsed = 0;
};

bool wait_until(const std::function<bool()>& cond, double seconds) {
    auto end = clk::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (clk::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<pid_t> read_pids(const std::string& path) {
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
}

std::string describe(const Reply& r) {
    return r.kind + " " + std::to_string(r.code) + " body=[" + r.body.substr(0, 300) + "] cls=" + r.cls +
           " text=[" + r.text + "]";
}

class CgiWorkerTest : public ::testing::Test {
  protected:
    std::string svc_dir() const { return dir.file("svc"); }

    /// Writes an executable shell program into the service folder (or at `path` when absolute).
    std::string program(const std::string& name, const std::string& script) {
        std::string path = name.starts_with("/") ? name : svc_dir() + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << script << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    json::object service(const std::string& program_name, double timeout = 5) const {
        json::object s;
        s["_path_ambiente"] = dir.path();
        s["_service_json"] = svc_dir() + "/svc.json";
        s["_service_path"] = svc_dir();
        s["program"] = program_name;
        s["encoding"] = "utf-8";
        s["lang"] = "cgi";
        s["wait"] = true;
        s["request-size"] = 16 << 20;
        s["response-size"] = 16 << 20;
        s["content-type"] = "application/json";
        s["worker-timeout"] = timeout;
        return s;
    }

    std::map<std::string, std::string> worker_env() const {
        return {{"PATH", "/usr/bin:/bin"},
                {"HOME", dir.path()},
                {"SERVER_SECRET", "s3cret"},
                {"PASSED_ONE", "p1"},
                {"COB_A", "a"},
                {"COB_B", "b"},
                {"KWS_CONFIG_FILE", "/etc/kws/config.json"}};
    }

    std::unique_ptr<ParentContext> start(
        std::vector<std::string> args = {},
        std::optional<std::map<std::string, std::string>> env = std::nullopt) {
        std::vector<std::string> cmd = {KWS_CGI_WORKER};
        cmd.insert(cmd.end(), args.begin(), args.end());
        auto pc = std::make_unique<ParentContext>(credentials, cmd, env.value_or(worker_env()));
        auto end = clk::now() + std::chrono::seconds(5);
        while (clk::now() < end) {
            auto f = pc->recv(0.2);
            if (f && is_online(*f)) return pc;
        }
        ADD_FAILURE() << "the worker did not come online";
        return pc;
    }

    /// Sends a call and reads the worker's words until one ends the call. `on_word` sees each
    /// progress or register word as it arrives.
    Reply call(ParentContext& pc, const json::object& svc, std::string_view body = "",
               const json::object& res = {}, const json::object& ses = default_session(), double limit = 10,
               const std::function<void(const Reply&)>& on_word = {}) {
        auto frames = create_submit(svc, ses, res, body);
        return exchange(pc, frames, limit, on_word);
    }

    /// One call on a worker of its own. A worker that did not answer 200 ends by itself, since
    /// the server would restart it anyway.
    Reply call_once(const json::object& svc, std::string_view body = "", const json::object& res = {}) {
        auto pc = start();
        Reply r = call(*pc, svc, body, res);
        ended_by_itself(*pc, r);
        return r;
    }
    Reply exchange_once(const std::vector<std::string>& frames) {
        auto pc = start();
        Reply r = exchange(*pc, frames);
        ended_by_itself(*pc, r);
        return r;
    }
    void ended_by_itself(ParentContext& pc, const Reply& r) {
        if (r.kind == "retcode" && r.code == 200) return;
        EXPECT_TRUE(pc.proc().wait(5)) << "the worker goes on after " << describe(r);
        auto st = pc.proc().wait_status();
        EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    }

    Reply exchange(ParentContext& pc, const std::vector<std::string>& frames, double limit = 10,
                   const std::function<void(const Reply&)>& on_word = {}) {
        Reply r;
        auto t0 = clk::now();
        EXPECT_TRUE(pc.send_multipart(frames, 0).has_value());
        while (since(t0) < limit) {
            auto f = pc.recv(0.1);
            if (!f) continue;
            if (auto p = read_progress(*f)) {
                r.progress.push_back(*p);
            } else if (auto g = read_register(*f)) {
                r.registers.push_back(*g);
            } else if (auto code = read_retcode(*f)) {
                r.kind = "retcode";
                r.code = *code;
                auto body = pc.recv(5);
                EXPECT_TRUE(body.has_value()) << "no body after the retcode word";
                r.body = body.value_or("");
                break;
            } else if (is_timedout(*f)) {
                r.kind = "timedout";
                break;
            } else if (auto t = read_traceback(*f)) {
                r.kind = "traceback";
                r.cls = (*t)[0];
                r.text = t->size() > 1 ? (*t)[1] : "";
                break;
            } else {
                ADD_FAILURE() << "unexpected frame: " << *f;
            }
            if (on_word) on_word(r);
        }
        r.elapsed = since(t0);
        return r;
    }

    static json::object default_session() {
        return json::parse(R"({"iss": "t1", "ses": {"username": "Jos\u00e9"}, "auth": {"k": "v"}})")
            .as_object();
    }

    TempDir dir;
    std::string password = uuid4();
    std::shared_ptr<ChannelCredentials> credentials = std::make_shared<ChannelCredentials>(password);
};

TEST_F(CgiWorkerTest, StandardOutputIsTheAnswerWithAnOptionalStatusLine) {
    struct Case {
        const char* script;
        const char* kind;
        std::int64_t code;
        const char* body_or_class;
    } cases[] = {
        {"printf 'hello\\nworld'", "retcode", 200, "hello\nworld"},
        {":", "retcode", 200, ""},
        {"printf 'Status: 404\\n\\n{\"e\": 1}'", "retcode", 404, "{\"e\": 1}"},
        {"printf 'Status: 201 Created\\r\\n\\r\\nmade'", "retcode", 201, "made"},
        {"printf 'Status: 204\\n'", "retcode", 204, ""},
        {"printf 'Statuses: fine\\n'", "retcode", 200, "Statuses: fine\n"},
        {"printf 'Status: 42\\n\\nx'", "traceback", 0, "StatusLineError"},
        {"printf 'Status: 404\\nX-Other: 1\\n\\nbody'", "traceback", 0, "StatusLineError"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        std::string name = "out" + std::to_string(i++) + ".sh";
        program(name, c.script);
        Reply r = call_once(service(name));
        ASSERT_EQ(r.kind, c.kind) << describe(r);
        if (r.kind == "retcode") {
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.body, c.body_or_class);
        } else {
            EXPECT_EQ(r.cls, c.body_or_class);
            EXPECT_TRUE(r.text.ends_with("\n")) << r.text;
        }
    }
}

std::map<std::string, std::string> parse_env0(const std::string& text) {
    std::map<std::string, std::string> env;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return env;
}

TEST_F(CgiWorkerTest, ProgramGetsTheResourceEnvironmentAndTheCallAsVariables) {
    program("env.sh", "exec env -0");
    auto res = json::parse(R"({"PATH_AMBIENTE": "/srv/env", "TEXT": "plain text, with blanks",
        "UNI": "Jos\u00e9", "NUM": 42, "FLOAT": 1.5, "OBJ": {"a": [1, "x"]}, "FLAG": true, "NOTHING": null,
        "BAD=NAME": "v", "NULVAL": "a\u0000b", "KWS_SVC": "overridden"})")
                   .as_object();
    auto svc = service("env.sh");
    auto ses = default_session();

    auto pc = start({"--pass-env", "PASSED_ONE", "--pass-env", "COB_*"});
    Reply r = call(*pc, svc, "", res, ses);
    ASSERT_EQ(r.kind, "retcode") << describe(r);
    auto env = parse_env0(r.body);
    EXPECT_EQ(env["KWS_SVC"], to_json(svc));
    EXPECT_EQ(env["KWS_SES"], to_json(ses));
    EXPECT_EQ(env["KWS_RES"], to_json(res));
    EXPECT_NE(env["KWS_SES"].find("Jos\\u00e9"), std::string::npos);
    EXPECT_EQ(env["PATH_AMBIENTE"], "/srv/env");
    EXPECT_EQ(env["TEXT"], "plain text, with blanks");
    EXPECT_EQ(env["UNI"], "Jos\xC3\xA9");
    EXPECT_EQ(env["NUM"], "42");
    EXPECT_EQ(env["FLOAT"], "1.5");
    EXPECT_EQ(env["OBJ"], R"({"a": [1, "x"]})");
    EXPECT_EQ(env["FLAG"], "true");
    EXPECT_EQ(env["NOTHING"], "null");
    EXPECT_FALSE(env.contains("BAD"));
    EXPECT_FALSE(env.contains("NULVAL"));
    // Inherited from the worker: the usual few and what the command line names, nothing else.
    EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(env["HOME"], dir.path());
    EXPECT_EQ(env["PASSED_ONE"], "p1");
    EXPECT_EQ(env["COB_A"], "a");
    EXPECT_EQ(env["COB_B"], "b");
    for (const char* absent : {"SERVER_SECRET", "KWS_CONFIG_FILE", "KWS_0MQ_SOCKET", "KWS_0MQ_UUID"})
        EXPECT_FALSE(env.contains(absent)) << absent;
    for (const auto& [k, v] : env) EXPECT_EQ(v.find(password), std::string::npos) << k;

    // "*" passes the whole worker environment but the channel; without PATH a default one.
    auto bare = worker_env();
    bare.erase("PATH");
    auto all = start({"--pass-env", "*"}, bare);
    r = call(*all, svc, "", res, ses);
    ASSERT_EQ(r.kind, "retcode") << describe(r);
    env = parse_env0(r.body);
    EXPECT_EQ(env["SERVER_SECRET"], "s3cret");
    EXPECT_EQ(env["KWS_CONFIG_FILE"], "/etc/kws/config.json");
    EXPECT_EQ(env["PATH"], cgi::kDefaultPath);
    EXPECT_FALSE(env.contains("KWS_0MQ_SOCKET"));
    EXPECT_FALSE(env.contains("KWS_0MQ_UUID"));
}

TEST_F(CgiWorkerTest, BodyGoesInOnStandardInputAndLargeBodiesFlowBothWays) {
    program("cat.sh", "pwd > cwd.txt\nexec cat");
    program("bin/tool", "pwd; printf 'tool'");
    program("ignore.sh", "echo ignored");
    // Fills stdout and stderr past any pipe buffer at once, so a worker that reads them one
    // after the other would deadlock.
    program("both.sh", "head -c 3000000 /dev/zero | tr '\\0' x & head -c 3000000 /dev/zero >&2; wait");

    std::string big(5 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : big) c = static_cast<char>(rng());

    auto pc = start();
    Reply r = call(*pc, service("cat.sh"), big);
    ASSERT_EQ(r.kind, "retcode") << describe(r);
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
    EXPECT_EQ(slurp(svc_dir() + "/cwd.txt"), svc_dir() + "\n");

    // A program in a subfolder still works in the service folder.
    r = call(*pc, service("bin/tool"));
    EXPECT_EQ(r.body, svc_dir() + "\ntool") << describe(r);

    // A program that never reads its input ends the call all the same.
    r = call(*pc, service("ignore.sh"), big);
    EXPECT_EQ(r.body, "ignored\n") << describe(r);

    r = call(*pc, service("both.sh"));
    ASSERT_EQ(r.kind, "retcode") << describe(r);
    EXPECT_EQ(r.body, std::string(3000000, 'x'));
}

TEST_F(CgiWorkerTest, ProgramIsTakenFromTheServiceFolderAndNeverSearched) {
    std::string elsewhere = program(dir.file("other/abs.sh"), "echo absolute");
    std::filesystem::create_directories(svc_dir() + "/sub");
    { std::ofstream(svc_dir() + "/noexec.sh") << "#!/bin/sh\necho no\n"; }
    struct Case {
        std::string program;
        std::string service_path;
        const char* kind;
        const char* needle;  // in the body or the traceback text
    } cases[] = {
        {elsewhere, "", "retcode", "absolute"},
        {"missing", "", "traceback", "No such file or directory"},
        {"sh", "", "traceback", "No such file or directory"},
        {"sub", "", "traceback", "not a regular file"},
        {"noexec.sh", "", "traceback", "Permission denied"},
        {"abs.sh", dir.file("nowhere"), "traceback", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto svc = service(c.program);
        if (!c.service_path.empty()) svc["_service_path"] = c.service_path;
        Reply r = call_once(svc);
        ASSERT_EQ(r.kind, c.kind) << describe(r);
        if (r.kind == "traceback") {
            EXPECT_EQ(r.cls, "OSError");
            EXPECT_NE(r.text.find("Cannot run"), std::string::npos) << r.text;
            EXPECT_NE(r.text.find(c.needle), std::string::npos) << r.text;
        } else {
            EXPECT_NE(r.body.find(c.needle), std::string::npos) << r.body;
        }
    }

    // A submit message without a usable descriptor is refused.
    auto no_program = service("x");
    no_program.erase("program");
    Reply r = call_once(no_program);
    EXPECT_EQ(r.cls, "ValueError") << describe(r);
    r = exchange_once({std::string(SUBMIT), "[1, 2]", ""});
    EXPECT_EQ(r.cls, "ValueError") << describe(r);
    r = exchange_once({std::string(SUBMIT), R"({"SVC": {}, "SES": {}})", ""});
    EXPECT_EQ(r.cls, "ValueError") << describe(r);
}

TEST_F(CgiWorkerTest, FailingProgramIsATracebackWithTheTailOfItsStandardError) {
    program("fail.sh", R"(echo 'first line' >&2
i=0
while [ $i -lt 2000 ]; do echo "noise line $i" >&2; i=$((i+1)); done
printf 'bad byte \377 here\n' >&2
echo 'the real cause' >&2
echo 'partial output'
exit 3)");
    program("killed.sh", "echo dying >&2\nkill -KILL $$");
    program("quiet.sh", "exit 1");

    Reply r = call_once(service("fail.sh"));
    ASSERT_EQ(r.kind, "traceback") << describe(r);
    EXPECT_EQ(r.cls, "ProgramError");
    EXPECT_NE(r.text.find("the real cause\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("bad byte \xEF\xBF\xBD here"), std::string::npos);
    EXPECT_EQ(r.text.find("first line"), std::string::npos);
    EXPECT_EQ(r.text.find("partial output"), std::string::npos);
    EXPECT_LT(r.text.size(), cgi::kStderrTailBytes + 1000);
    EXPECT_TRUE(r.text.ends_with("ProgramError: '" + svc_dir() + "/fail.sh' exited with status 3\n"))
        << r.text;

    r = call_once(service("killed.sh"));
    ASSERT_EQ(r.kind, "traceback") << describe(r);
    EXPECT_NE(r.text.find("dying\n"), std::string::npos);
    EXPECT_NE(r.text.find("killed by signal 9 (SIGKILL)"), std::string::npos) << r.text;

    r = call_once(service("quiet.sh"));
    EXPECT_NE(r.text.find("wrote nothing on its standard error"), std::string::npos) << describe(r);
    EXPECT_NE(r.text.find("exited with status 1"), std::string::npos);
}

TEST_F(CgiWorkerTest, ProgramPastItsTimeLimitIsKilledWithItsWholeTree) {
    // The program, a child that ignores SIGTERM, and a grandchild in a session of its own.
    program("slow.sh", R"(echo $$ > pids
sh -c 'trap "" TERM; exec sleep 30' &
echo $! >> pids
setsid sleep 30 &
echo $! >> pids
sleep 30)");
    // One child left behind, one orphaned on purpose (its parent exits at once).
    program("leaves.sh", "sleep 30 &\necho $! > bg.pid\n(sleep 30 & echo $! >> bg.pid)\necho done");
    program("ok.sh", "echo ok");

    Reply r = call_once(service("slow.sh", 0.5));
    ASSERT_EQ(r.kind, "timedout") << describe(r);
    // Well before the server's own limit of the time-out plus 3 seconds.
    EXPECT_LT(r.elapsed, 3.0);
    auto pids = read_pids(svc_dir() + "/pids");
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p;

    auto pc = start();

    // What a program leaves running when it ends goes with it, and does not hold the answer up.
    r = call(*pc, service("leaves.sh", 20));
    EXPECT_EQ(r.body, "done\n") << describe(r);
    EXPECT_LT(r.elapsed, 10.0);
    auto bg = read_pids(svc_dir() + "/bg.pid");
    ASSERT_EQ(bg.size(), 2u);
    for (pid_t p : bg) EXPECT_FALSE(process_alive(p)) << p;

    EXPECT_EQ(call(*pc, service("ok.sh")).body, "ok\n");
}

TEST_F(CgiWorkerTest, Fd3LinesBecomeProgressAndRegisterWordsWhileTheProgramRuns) {
    program("report.sh", R"(echo "progress 10" >&3
echo "register delete tmp/out.txt" >&3
echo "nonsense" >&3
echo "progress ten" >&3
echo "register onlyclass" >&3
echo "register a|b /x" >&3
echo "register deltree /abs/with space" >&3
while [ ! -e go ]; do sleep 0.01; done
i=11
while [ $i -le 100 ]; do echo "progress $i" >&3; i=$((i+1)); done
printf 'register delete last' >&3
echo ok)");

    auto pc = start();
    bool released = false;
    // The program waits for "go", which is written only once its first words have arrived.
    Reply r = call(*pc, service("report.sh"), "", {}, default_session(), 10, [&](const Reply& so_far) {
        if (!released && !so_far.progress.empty() && so_far.registers.size() >= 2) {
            std::ofstream(svc_dir() + "/go") << "";
            released = true;
        }
    });
    ASSERT_EQ(r.kind, "retcode") << describe(r);
    EXPECT_TRUE(released);
    EXPECT_EQ(r.body, "ok\n");
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.front(), 10);
    EXPECT_EQ(r.progress.back(), 100);
    for (size_t i = 1; i < r.progress.size(); ++i) EXPECT_LT(r.progress[i - 1], r.progress[i]);
    std::vector<std::vector<std::string>> expected = {{"delete", svc_dir() + "/tmp/out.txt"},
                                                      {"deltree", "/abs/with space"},
                                                      {"delete", svc_dir() + "/last"}};
    EXPECT_EQ(r.registers, expected);
}

TEST_F(CgiWorkerTest, RequestAndResponseSizesOfTheDescriptorAreEnforced) {
    program("mark.sh", "touch ran\ncat");
    program("zeros.sh", "head -c \"$N\" /dev/zero");
    program("endless.sh", "echo $$ > pid\nexec yes");

    auto svc = service("mark.sh");
    svc["request-size"] = 100;
    Reply r = call_once(svc, std::string(101, 'r'));
    EXPECT_EQ(r.code, 413) << describe(r);
    EXPECT_EQ(r.body, R"({"Exception": "REQUEST_TOO_LARGE"})");
    EXPECT_FALSE(std::filesystem::exists(svc_dir() + "/ran"));
    auto pc = start();
    r = call(*pc, svc, std::string(100, 'r'));
    EXPECT_EQ(r.body, std::string(100, 'r')) << describe(r);

    svc = service("zeros.sh");
    svc["response-size"] = 1000;
    r = call(*pc, svc, "", json::object{{"N", "1000"}});
    EXPECT_EQ(r.body, std::string(1000, '\0')) << describe(r);
    r = call_once(svc, "", json::object{{"N", "1001"}});
    EXPECT_EQ(r.cls, "ResponseTooLarge") << describe(r);

    svc = service("endless.sh", 30);
    svc["response-size"] = 1000;
    r = call_once(svc);
    EXPECT_EQ(r.cls, "ResponseTooLarge") << describe(r);
    EXPECT_LT(r.elapsed, 10.0);
    auto pid = read_pids(svc_dir() + "/pid");
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_FALSE(process_alive(pid[0]));
}

TEST_F(CgiWorkerTest, BatchModeServesOneCallAndExits) {
    program("one.sh", "echo one");
    auto pc = start({"--batch"});
    Reply r = call(*pc, service("one.sh"));
    EXPECT_EQ(r.body, "one\n") << describe(r);
    ASSERT_TRUE(pc->proc().wait(5));
    auto st = pc->proc().wait_status();
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST_F(CgiWorkerTest, TerminatedWorkerTakesItsProgramAlong) {
    program("hang.sh", "echo $$ > pid\nsleep 30");
    auto pc = start();
    ASSERT_TRUE(pc->send_multipart(create_submit(service("hang.sh", 30), {}, {}, ""), 0).has_value());
    ASSERT_TRUE(wait_until([&] { return read_pids(svc_dir() + "/pid").size() == 1; }, 5));
    pid_t prog = read_pids(svc_dir() + "/pid")[0];
    pc->proc().terminate();
    ASSERT_TRUE(pc->proc().wait(5));
    EXPECT_TRUE(wait_until([&] { return !process_alive(prog); }, 5));
}

TEST_F(CgiWorkerTest, WorkerKilledFromOutsideTakesItsProgramAlong) {
    program("hang.sh", "echo $$ > pid\nsleep 30");
    auto pc = start();
    ASSERT_TRUE(pc->send_multipart(create_submit(service("hang.sh", 30), {}, {}, ""), 0).has_value());
    ASSERT_TRUE(wait_until([&] { return read_pids(svc_dir() + "/pid").size() == 1; }, 5));
    pid_t prog = read_pids(svc_dir() + "/pid")[0];
    // No chance to clean up: the program ends by its parent-death signal alone.
    pc->proc().kill();
    ASSERT_TRUE(pc->proc().wait(5));
    EXPECT_TRUE(wait_until([&] { return !process_alive(prog); }, 5));
}

TEST_F(CgiWorkerTest, WorkerWhoseServerIsGoneEndsWithItsProgram) {
    program("hang.sh", "echo $$ > pid\nsleep 30");
    // A shell stands in for the server: the worker is its child, and it dies under the worker.
    auto env = worker_env();
    env["CGI_WORKER"] = KWS_CGI_WORKER;
    ParentContext pc(credentials, {"/bin/sh", "-c", "\"$CGI_WORKER\" & wait"}, env);
    auto end = clk::now() + std::chrono::seconds(5);
    bool online = false;
    while (!online && clk::now() < end) {
        auto f = pc.recv(0.2);
        online = f && is_online(*f);
    }
    ASSERT_TRUE(online);
    auto workers = descendant_pids(pc.proc().pid());
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(pc.send_multipart(create_submit(service("hang.sh", 30), {}, {}, ""), 0).has_value());
    ASSERT_TRUE(wait_until([&] { return read_pids(svc_dir() + "/pid").size() == 1; }, 5));
    pid_t prog = read_pids(svc_dir() + "/pid")[0];
    pc.proc().kill();
    EXPECT_TRUE(wait_until([&] { return !process_alive(workers[0]) && !process_alive(prog); }, 5));
}

// The worker as the configuration names it, driven by the executor the server uses.
class CgiExecutorTest : public CgiWorkerTest {
  protected:
    KorvelConfig& configure() {
        json::object o = korvel::testing::unit_config(dir.file("temp"));
        o["kws_workers"] =
            json::object{{"cgi", korvel::testing::worker_entry(
                                     {KWS_CGI_WORKER, "--pass-env", "CGI_FROM_CONFIG"},
                                     {KWS_CGI_WORKER, "--batch", "--pass-env", "CGI_FROM_CONFIG"}, true, 1,
                                     json::object{{"CGI_FROM_CONFIG", "yes"}})}};
        config.emplace(dir.write("config.json", to_json(o, 4)));
        return *config;
    }
    std::unique_ptr<ProcessExecutor> executor(std::string_view wrkcls) {
        return std::make_unique<ProcessExecutor>(credentials, *config, "cgi", nullptr, wrkcls,
                                                 [](const std::vector<std::string>&, const LogOpts&) {});
    }
    std::optional<KorvelConfig> config;
};

TEST_F(CgiExecutorTest, PooledCallsAnswerTimeOutAndFail) {
    program("hello.sh", "printf '%s:' \"$CGI_FROM_CONFIG\"; cat");
    program("missing.sh", "printf 'Status: 404\\n\\n{}'");
    program("slow.sh", "sleep 30");
    program("fail.sh", "echo broken >&2; exit 2");
    configure();
    auto ex = executor(WRKCLS_POOLED);
    ASSERT_TRUE(ex->online());

    ex->submit(service("hello.sh"), default_session(), "body", {});
    EXPECT_EQ(std::get<PXResult>(ex->result()), (PXResult{200, "yes:body"}));
    ex->submit(service("missing.sh"), default_session(), "", {});
    EXPECT_EQ(std::get<PXResult>(ex->result()), (PXResult{404, "{}"}));
    ex->submit(service("slow.sh", 0.5), default_session(), "", {});
    EXPECT_TRUE(std::holds_alternative<PXTimedout>(ex->result()));
    ex->submit(service("fail.sh"), default_session(), "", {});
    auto r = ex->result();
    ASSERT_TRUE(std::holds_alternative<PXError>(r)) << px_kind_name(r);
    EXPECT_EQ(std::get<PXError>(r).name, "ProgramError");
    EXPECT_NE(std::get<PXError>(r).traceback.as_string().find("broken"), json::string::npos);
    ex->shutdown_sync();
}

TEST_F(CgiExecutorTest, AWorkerKilledDuringACallLeavesNeitherItsProgramNorTheProgramsChild) {
    // The program's child has no parent-death signal: it is found in the worker's session,
    // re-parented here, and ended with the worker's tree.
    become_child_subreaper();
    program("tree.sh", "echo $$ > pids\nsleep 30 &\necho $! >> pids\nwait");
    configure();
    auto ex = executor(WRKCLS_POOLED);
    ASSERT_TRUE(ex->online());
    pid_t worker = ex->childpid();
    ex->submit(service("tree.sh", 30), default_session(), "", {});
    ASSERT_TRUE(wait_until([&] { return read_pids(svc_dir() + "/pids").size() == 2; }, 5));
    auto pids = read_pids(svc_dir() + "/pids");
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    auto r = ex->result();
    ASSERT_TRUE(std::holds_alternative<PXError>(r)) << px_kind_name(r);
    EXPECT_EQ(std::get<PXError>(r).name, "BrokenProcess");
    // Gone, zombies included.
    for (pid_t p : pids) EXPECT_TRUE(wait_until([&] { return !read_proc_stat(p).has_value(); }, 5)) << p;
    EXPECT_NE(ex->childpid(), worker);
    ex->shutdown_sync();
}

TEST_F(CgiExecutorTest, BatchCallDeliversProgressThenTheResult) {
    program("batch.sh", R"(echo "progress 1" >&3
while [ ! -e go ]; do sleep 0.01; done
echo "progress 2" >&3
echo finished)");
    configure();
    auto ex = executor(WRKCLS_BATCH);
    ASSERT_TRUE(ex->online());
    pid_t worker = ex->childpid();
    ex->submit(service("batch.sh"), default_session(), "", {});
    std::vector<std::string> seen;
    ex->progressive([&](const PXAny& r) {
        if (const auto* p = std::get_if<PXProgress>(&r)) {
            seen.push_back("progress " + std::to_string(p->value));
            std::ofstream(svc_dir() + "/go") << "";
        } else if (const auto* res = std::get_if<PXResult>(&r)) {
            seen.push_back(std::to_string(res->status) + " " + res->body);
        } else {
            seen.push_back(std::string(px_kind_name(r)));
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"progress 1", "progress 2", "200 finished\n"}));
    EXPECT_FALSE(process_alive(worker));
}

}  // namespace
}  // namespace korvel
