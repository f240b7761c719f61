// Service calls end to end with the shipped worker program running small shell programs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <thread>

#include "libcommon/child_process.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/process_tree.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

TEST(CgiWorkerEndToEnd, ShellProgramsThroughThePool) {
    TempDir dir(true);
    int port = free_port();
    std::string env = dir.path() + "/env/prod";
    // Writes a shell script with a shebang line and a descriptor JSON of the same name. Entries in
    // extra are assigned after the defaults and so replace them: "slow" gets a worker-timeout of
    // 0.5 instead of 5.
    auto program = [&](const std::string& name, const std::string& text, json::object extra = {}) {
        std::string p = dir.write("env/prod/" + name + ".sh", "#!/bin/sh\n" + text);
        ::chmod(p.c_str(), 0755);
        json::object d{{"program", name + ".sh"},
                       {"encoding", "utf-8"},
                       {"lang", "cobol"},
                       {"wait", true},
                       {"content-type", "application/json"},
                       {"worker-timeout", 5}};
        for (auto& kv : extra) d[kv.key()] = kv.value();
        dir.write("env/prod/" + name + ".json", to_json(d));
    };
    // Echoes the request body into "got" and TENANT_VAR into "var". The body {"n": 1} should come
    // back as {"got": {"n": 1}, "var": "v1"}, with v1 taken from the tenant's environment data.
    program("hello", "body=$(cat)\nprintf '{\"got\": %s, \"var\": \"%s\"}' \"$body\" \"$TENANT_VAR\"\n");
    // A "Status: 404" line and a blank line come before the body, and the test expects them to
    // become the HTTP status line rather than part of the body.
    program("missing", "printf 'Status: 404\\n\\n{\"Exception\": \"NOT_FOUND\"}'\n");
    // Writes to stderr and exits with 3, which the test expects to surface as 503 with the message
    // WORKER_ERROR.
    program("fails", "echo 'something broke' >&2\nexit 3\n");
    // Sleeps far beyond its own 0.5 second worker-timeout, so the call should end with 408 and
    // WORKER_TIMEOUT instead of waiting 30 seconds.
    program("slow", "sleep 30\n", {{"worker-timeout", 0.5}});
    // Reads the environment of its parent process, the worker, and prints the KWS_0MQ_UUID line,
    // or "hidden" when the file cannot be read or has no such line.
    program("peek",
            "tr '\\0' '\\n' < /proc/$PPID/environ 2>/dev/null | grep '^KWS_0MQ_UUID=' || echo hidden\n");
    // Under start:*, PATH_AMBIENTE points at the directory holding the scripts and TENANT_VAR is
    // set. start:s1 is the service segment used in every URL below.
    dir.write("resources.json", to_json(json::parse(R"({"tid:https://tenant": {"env:prod": {
        "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                                    env + R"(", "TENANT_VAR": "v1"}}},
        "start:s1": {}}}})")));

    auto cfg = minimal_config(dir.path(), port);
    cfg["resources_db"] = dir.file("resources.json");
    std::string worker = binary_dir() + "/bin/kws_cgi_worker";
    cfg["kws_workers"] = json::object{{"cobol", worker_entry({worker}, {worker, "--batch"}, true, 2)}};
    // None of the requests below sends an Authorization header, so they depend on this fixed
    // session for tenant t1.
    cfg["devel_session"] =
        json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows", "ses": {"tenantid": "t1"}})");
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);

    auto r = c.post("/www/palvows/prod/s1/hello", R"({"n": 1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"got": {"n": 1}, "var": "v1"})");

    r = c.post("/www/palvows/prod/s1/missing");
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r.body, R"({"Exception": "NOT_FOUND"})");

    r = c.post("/www/palvows/prod/s1/fails");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body).at("Message"), "WORKER_ERROR");

    r = c.post("/www/palvows/prod/s1/slow");
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(json::parse(r.body).at("Message"), "WORKER_TIMEOUT");

    // A service program runs as the worker's user, but cannot read the channel password from it.
    r = c.post("/www/palvows/prod/s1/peek");
    ASSERT_EQ(r.status, 200);
    // Either the worker's environment was unreadable, or the variable holds only 36 'x'
    // characters; the real value must never appear.
    EXPECT_TRUE(r.body == "hidden\n" || r.body == "KWS_0MQ_UUID=" + std::string(36, 'x') + "\n") << r.body;

    // The pool serves on after every failure.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.post("/www/palvows/prod/s1/hello", "1").status, 200);

    // Collected while the server still runs, since after stop these processes are no longer its
    // descendants and could not be found this way.
    std::vector<pid_t> workers = descendant_pids(server.pid());
    EXPECT_FALSE(workers.empty());
    EXPECT_EQ(server.stop(), 0);
    // No worker or program outlives the server (a zombie waiting for its reaper counts as gone).
    EXPECT_TRUE(wait_until(
        [&] {
            for (pid_t p : workers) {
                std::string stat = slurp("/proc/" + std::to_string(p) + "/stat");
                // An empty stat means the process is gone. The state letter follows the ") " that
                // closes the command name, so ") Z" marks a zombie; any other state fails the
                // check.
                if (!stat.empty() && stat.find(") Z") == std::string::npos) return false;
            }
            return true;
        },
        5));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// A program leaves a process in a session of its own, and its worker is killed from outside:
// the server adopts what is left of the tree and ends it with the worker, though nothing of it
// is in the worker's session any more.
TEST(CgiWorkerEndToEnd, DescendantThatLeftTheSessionEndsWithItsKilledWorker) {
    TempDir dir(true);
    int port = free_port();
    std::string env = dir.path() + "/env/prod";
    // The script records its own pid, starts a sleep in a new session in the background, records
    // that child's pid, then blocks so its worker stays busy.
    std::string p = dir.write("env/prod/leave.sh", "#!/bin/sh\necho $$ > " + dir.file("prog.pid") +
                                                       "\nsetsid sleep 301 &\necho $! > " +
                                                       dir.file("bg.pid") + "\nsleep 300\n");
    ::chmod(p.c_str(), 0755);
    // The 60 second worker-timeout keeps the timeout from ending the program while the test kills
    // the worker.
    dir.write("env/prod/leave.json", to_json(json::object{{"program", "leave.sh"},
                                                          {"encoding", "utf-8"},
                                                          {"lang", "cobol"},
                                                          {"wait", true},
                                                          {"content-type", "application/json"},
                                                          {"worker-timeout", 60}}));
    dir.write("resources.json", to_json(json::parse(R"({"tid:https://tenant": {"env:prod": {
        "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                                    env + R"("}}}, "start:s1": {}}}})")));
    auto cfg = minimal_config(dir.path(), port);
    cfg["resources_db"] = dir.file("resources.json");
    std::string worker = binary_dir() + "/bin/kws_cgi_worker";
    cfg["kws_workers"] = json::object{{"cobol", worker_entry({worker}, {worker, "--batch"}, true, 1)}};
    cfg["devel_session"] =
        json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows", "ses": {"tenantid": "t1"}})");
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();

    int status = 0;
    // The call runs on its own thread because it blocks until the worker dies; status stays 0
    // until the response arrives.
    std::jthread call([&] { status = TlsClient(port).post("/www/palvows/prod/s1/leave").status; });
    auto pid_in = [&](const std::string& name) -> pid_t {
        std::string t = slurp(dir.file(name));
        // A pid file counts only once it ends with a newline, so a partly written file reads as 0
        // and the wait goes on.
        return t.empty() || t.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(t));
    };
    ASSERT_TRUE(wait_until([&] { return pid_in("bg.pid") > 0 && pid_in("prog.pid") > 0; }, 20));
    const pid_t bg = pid_in("bg.pid"), prog = pid_in("prog.pid");
    // The program's parent is the worker; a value above 1 means it was not already reparented to
    // init.
    const pid_t worker_pid = parent_pid_of(prog);
    ASSERT_GT(worker_pid, 1);
    // $! is known before the child has left the session.
    ASSERT_TRUE(wait_until(
        [&] {
            auto st = read_proc_stat(bg);
            // A session id equal to its own pid shows setsid has made the sleep a session leader.
            return st && st->sid == bg;
        },
        20));
    ASSERT_EQ(::kill(worker_pid, SIGKILL), 0);

    using clock = std::chrono::steady_clock;
    const auto killed = clock::now();
    // A zombie waiting for its reaper counts as gone.
    ASSERT_TRUE(wait_until([&] { return !process_alive(bg) && !process_alive(prog); }, 10));
    // Both processes must end within two seconds of the kill, long before either sleep would
    // finish.
    EXPECT_LT(std::chrono::duration<double>(clock::now() - killed).count(), 2.0);
    call.join();
    // The interrupted call must not report success.
    EXPECT_NE(status, 200);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace korvel
