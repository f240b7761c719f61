#include "libproc0pool/process_executor.hpp"

#include <signal.h>

#include <filesystem>

#include "libcommon/child_process.hpp"
#include "libcommon/child_reaper.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/process_tree.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "worker_fixture.hpp"

namespace korvel {
namespace {

using testing::clk;
namespace json = boost::json;

class ExecutorTest : public testing::WorkerFixture {
  protected:
    std::unique_ptr<ProcessExecutor> start(std::string_view wrkcls = WRKCLS_POOLED) {
        return std::make_unique<ProcessExecutor>(credentials, *config, "test", nullptr, wrkcls,
                                                 sink.logger());
    }
    PXAny call(ProcessExecutor& ex, const std::string& program, double timeout = 5,
               std::string_view body = "") {
        ex.submit(service(program, timeout), json::object{}, body, json::object{});
        return ex.result();
    }
};

TEST_F(ExecutorTest, EchoCarriesTheCallAndTheWorkerEnvironment) {
    configure();
    auto ex = start();
    ASSERT_TRUE(ex->online()) << sink.dump();
    EXPECT_FALSE(ex->graceful());
    EXPECT_GE(sink.find("Worker process " + std::to_string(ex->childpid()) + " successfully initialized"), 0);

    auto svc = service("echo");
    auto ses =
        json::parse(R"({"iss": "t", "ses": {"username": "Jos\u00e9"}, "auth": {"k": "v"}})").as_object();
    auto res = json::parse(R"({"PATH_AMBIENTE": "/srv/env", "N": 3})").as_object();
    std::string body = "{\"request\": [1, 2]}\n";
    ex->submit(svc, ses, body, res);
    auto echo = echo_of(ex->result());
    EXPECT_EQ(echo.at("SVC"), svc);
    EXPECT_EQ(echo.at("SES"), ses);
    EXPECT_EQ(echo.at("RES"), res);
    EXPECT_EQ(echo.at("body"), json::string(body));
    EXPECT_EQ(echo.at("json"), json::string(create_submit_json(svc, ses, res)));
    EXPECT_NE(echo.at("json").as_string().find("Jos\\u00e9"), json::string::npos);
    const auto& env = echo.at("env").as_object();
    EXPECT_EQ(env.at("KWS_CONFIG_FILE"), json::string(config->config_file()));
    EXPECT_EQ(env.at("TEST_FROM_CONFIG"), "yes");
    EXPECT_EQ(env.at("KWS_0MQ_SOCKET").as_string().find("tcp://127.0.0.1:"), 0u);

    // An empty request body still travels, as an empty third frame.
    ex->submit(svc, ses, "", res);
    EXPECT_EQ(echo_of(ex->result()).at("body"), "");

    for (const auto& line : sink.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(ExecutorTest, StatusCodeDecidesWhetherThePooledProcessStays) {
    configure();
    auto ex = start();
    pid_t first = ex->childpid();
    EXPECT_EQ(pid_of(call(*ex, "echo")), first);
    EXPECT_EQ(pid_of(call(*ex, "echo")), first);

    // Not 200: the worker has been restarted by the time the result is handed over.
    auto r = call(*ex, "status:500;reply:failed");
    EXPECT_EQ(std::get<PXResult>(r), (PXResult{500, "failed"}));
    pid_t second = ex->childpid();
    EXPECT_NE(second, first);
    EXPECT_FALSE(process_alive(first));
    EXPECT_GE(sink.find("Worker process " + std::to_string(second) + " successfully initialized"), 0);
    EXPECT_FALSE(ex->graceful());

    // 200 after a restart mark set during the call restarts all the same.
    ex->submit(service("sleep:0.2;echo"), {}, "", {});
    ex->mark_graceful();
    EXPECT_EQ(pid_of(ex->result()), second);
    EXPECT_NE(ex->childpid(), second);
    EXPECT_FALSE(process_alive(second));
}

TEST_F(ExecutorTest, RetcodeThenExitIsAResultAndTheNextCallRestarts) {
    configure();
    auto ex = start();
    pid_t first = ex->childpid();
    auto r = call(*ex, "reply:bye;exit:0");
    EXPECT_EQ(std::get<PXResult>(r), (PXResult{200, "bye"}));
    EXPECT_EQ(ex->childpid(), first);  // 200: no restart in the closing steps
    // The process has gone meanwhile: the next call starts a new one first.
    auto deadline = clk::now() + std::chrono::seconds(5);
    while (ex->process_running() && clk::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(pid_of(call(*ex, "echo")), first);
}

TEST_F(ExecutorTest, SilenceTimesOutAfterWorkerTimeoutPlusThreeSeconds) {
    configure();
    auto ex = start();
    pid_t first = ex->childpid();
    auto t0 = clk::now();
    auto r = call(*ex, "silent", 0.5);
    double waited = since(t0);
    EXPECT_TRUE(std::holds_alternative<PXTimedout>(r)) << px_kind_name(r);
    EXPECT_GE(waited, 3.5);
    EXPECT_LT(waited, 3.5 + 1.5 + 3.5);  // a pass of 1 s, then the restart (1 s grace + start)
    EXPECT_NE(ex->childpid(), first);
    EXPECT_FALSE(process_alive(first));
}

TEST_F(ExecutorTest, DeathDuringACallIsABrokenProcessWithinAboutTwoSeconds) {
    configure();
    auto ex = start();
    pid_t first = ex->childpid();
    ex->submit(service("sleep:0.3;exit:7", 30), {}, "", {});
    auto t0 = clk::now();
    auto r = ex->result();
    const auto* err = std::get_if<PXError>(&r);
    ASSERT_TRUE(err) << px_kind_name(r);
    EXPECT_EQ(err->name, "BrokenProcess");
    EXPECT_EQ(err->traceback,
              (json::array{"Worker process " + std::to_string(first) + " died unexpectedly\n"}));
    // Death at 0.3 s, noticed within two passes, then a restart without waits (it is gone).
    EXPECT_LT(since(t0), 0.3 + 2.0 + 1.0);
    EXPECT_NE(ex->childpid(), first);
    EXPECT_TRUE(ex->online());
}

TEST_F(ExecutorTest, ProgressComesBeforeTheResult) {
    configure();
    auto ex = start();
    ex->submit(service("progress:10;progress:-20;reply:done"), {}, "", {});
    std::vector<PXAny> got;
    ex->progressive([&](const PXAny& r) { got.push_back(r); });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<PXProgress>(got[0]).value, 10);
    EXPECT_EQ(std::get<PXProgress>(got[1]).value, -20);
    EXPECT_EQ(std::get<PXResult>(got[2]), (PXResult{200, "done"}));

    EXPECT_EQ(std::get<PXResult>(call(*ex, "progress:1;progress:2;reply:only")), (PXResult{200, "only"}));
}

TEST_F(ExecutorTest, WaysACallEnds) {
    configure();
    auto ex = start();
    struct Case {
        std::string program;
        std::string kind;
        std::string name;  // PXError's class
        bool restarted;
    } cases[] = {
        {"raw:|ping;raw:|ack|progress;onemsg:one message", "PXResult", "", false},
        {"traceback:KeyError", "PXError", "KeyError", true},
        {"timedout;exit:0", "PXTimedout", "", true},
        {"raw:|retcode|;exit:0", "PXError", "ValueError", true},
        {"noreply", "PXError", "BrokenProcess", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        pid_t before = ex->childpid();
        auto r = call(*ex, c.program);
        EXPECT_EQ(px_kind_name(r), c.kind);
        if (const auto* e = std::get_if<PXError>(&r)) {
            EXPECT_EQ(e->name, c.name);
        }
        if (const auto* res = std::get_if<PXResult>(&r)) {
            EXPECT_EQ(*res, (PXResult{200, "one message"}));
        }
        EXPECT_EQ(ex->childpid() != before, c.restarted);
        EXPECT_TRUE(ex->online());
    }
    // A worker's traceback keeps every "|" of its text.
    auto r = call(*ex, "traceback:ZeroDivisionError");
    const auto& e = std::get<PXError>(r);
    EXPECT_EQ(e.traceback, json::string("Traceback (most recent call last):\n  File \"prog|x\", line 1\n"
                                        "ZeroDivisionError: it failed\n"));
}

TEST_F(ExecutorTest, StartUpFailuresLeaveAnExecutorMarkedForRestart) {
    struct Case {
        const char* mode;
        std::string line;
    } cases[] = {
        {"traceback",
         " died with error ImportError:\nTraceback (most recent call last):\n  in start|up\n"
         "ImportError: no module named 'kws'\n"},
        {"exit", " died unexpectedly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        configure({{"KWS_TEST_START", c.mode}});
        auto ex = start();
        EXPECT_FALSE(ex->online());
        EXPECT_TRUE(ex->graceful());
        EXPECT_GE(sink.find("Worker process " + std::to_string(ex->childpid()) + c.line), 0) << sink.dump();
    }
}

TEST_F(ExecutorTest, AWorkerWithTheWrongPasswordIsGivenUpAtOnceWithTheReason) {
    configure({{"KWS_TEST_PASSWORD", "not-" + password}});
    auto t0 = clk::now();
    auto ex = start();
    // The handler's refusal is final: no 5 s online wait.
    EXPECT_LT(since(t0), 4.0);
    EXPECT_FALSE(ex->online());
    EXPECT_TRUE(ex->graceful());
    EXPECT_GE(sink.find("Worker process " + std::to_string(ex->childpid()) +
                        " failed to go online: its channel refused it (wrong user name or password)"),
              0)
        << sink.dump();
    EXPECT_EQ(sink.count("refused a worker's handshake: wrong user name or password (ZAP status 400)"), 1)
        << sink.dump();
}

TEST_F(ExecutorTest, AProgramThatCannotStartFailsTheConstruction) {
    configure({}, false, std::vector<std::string>{"/nonexistent/kws-worker"});
    EXPECT_THROW(start(), OSError);
    EXPECT_THROW(ProcessExecutor(credentials, *config, "cobol", nullptr, WRKCLS_POOLED, sink.logger()),
                 KeyError);
}

TEST_F(ExecutorTest, CleanupActionsRunLastRegisteredFirst) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug" : "normal");
        testing::TempDir files;
        std::string early = files.write("early.txt", "x");
        std::string tree = files.write("tree/inner/f.txt", "x");
        std::string tree_dir = files.file("tree");
        std::string gen_empty = files.file("gen1/sub");
        std::filesystem::create_directories(gen_empty);
        std::string gen_full = files.file("gen2/sub");
        files.write("gen2/sub/cache.bin", "x");
        std::string late = files.write("late|name.txt", "x");

        configure({{"KWS_TEST_REGISTER", "delete:" + early + ";deltree:" + tree_dir}}, debug);
        auto ex = start();
        pid_t pid = ex->childpid();
        std::string program =
            "register:win32com.__gen_path__:" + gen_empty + ";register:win32com.__gen_path__:" + gen_full +
            ";rawregister:onlyclass;register:mystery:v|w;register:delete:" + files.file("missing.txt") +
            ";register:delete:" + late + ";echo";
        EXPECT_TRUE(std::holds_alternative<PXResult>(call(*ex, program)));
        int from = static_cast<int>(sink.lines().size());
        ex->shutdown_sync();
        EXPECT_FALSE(ex->process_running());

        int start_line =
            sink.find("Running registered cleanup actions for process " + std::to_string(pid), from);
        ASSERT_GE(start_line, 0) << sink.dump();
        std::vector<std::string> expected;
        if (debug) {
            expected = {"Skip registered cleanup 'delete' on '" + late + "' because kws_debug is enabled",
                        "Skip registered cleanup 'delete' on '" + files.file("missing.txt") + "'",
                        "Skip registered cleanup 'mystery' on 'v|w' because kws_debug is enabled"};
        } else {
            expected = {"Removing file '" + late + "'",
                        "Unknown cleanup action class 'mystery' with value 'v|w'"};
        }
        expected.insert(expected.end(), {"Invalid action in registered cleanup:", "[\"onlyclass\"]",
                                         "Removing win32com.__gen_path__ '" + gen_full + "'",
                                         "Error removing win32com.__gen_path__ in '" + gen_full + "':",
                                         "Removing win32com.__gen_path__ '" + gen_empty + "'"});
        if (debug) {
            expected.push_back("Skip registered cleanup 'deltree' on '" + tree_dir +
                               "' because kws_debug is enabled");
            expected.push_back("Skip registered cleanup 'delete' on '" + early +
                               "' because kws_debug is enabled");
        } else {
            expected.push_back("Removing folder '" + tree_dir + "'");
            expected.push_back("Removing file '" + early + "'");
        }
        int at = start_line;
        for (const auto& line : expected) {
            int next = sink.find(line, at + 1);
            EXPECT_GT(next, at) << "missing or out of order: " << line << "\n" << sink.dump();
            if (next > at) at = next;
        }
        // A missing file is skipped silently.
        if (!debug) {
            EXPECT_EQ(sink.find("missing.txt", start_line), -1);
        }
        EXPECT_EQ(std::filesystem::exists(early), debug);
        EXPECT_EQ(std::filesystem::exists(late), debug);
        EXPECT_EQ(std::filesystem::exists(tree), debug);
        EXPECT_FALSE(std::filesystem::exists(files.file("gen1")));  // acted on in debug mode too
        EXPECT_TRUE(std::filesystem::exists(gen_full + "/cache.bin"));
        EXPECT_TRUE(std::filesystem::exists(files.file("gen2")));
    }
}

TEST_F(ExecutorTest, TerminateEndsTheWholeProcessTree) {
    // The worker and its child both ignore SIGTERM: the ladder has to go all the way to kill.
    configure({{"KWS_TEST_SPAWN_CHILD", "1"}, {"KWS_TEST_IGNORE_TERM", "1"}});
    auto ex = start();
    auto echo = echo_of(call(*ex, "echo"));
    pid_t worker = static_cast<pid_t>(echo.at("pid").as_int64());
    pid_t child = static_cast<pid_t>(echo.at("child").as_int64());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_alive(child));
    ex->shutdown_sync();
    EXPECT_FALSE(process_alive(worker));
    EXPECT_FALSE(process_alive(child));
    for (pid_t p : {worker, child}) {
        std::string tail = " (worker " + std::to_string(worker) + ") is still alive after ";
        EXPECT_GE(sink.find("Process " + std::to_string(p) + tail + "SHUTDOWN message, terminating..."), 0);
        EXPECT_GE(sink.find("Process " + std::to_string(p) + tail + "terminate, killing..."), 0);
    }
    EXPECT_EQ(sink.find("giving up"), -1);
}

TEST_F(ExecutorTest, AWorkerKilledDuringACallLeavesNoDescendant) {
    // Its child would otherwise be re-parented away and run on.
    become_child_subreaper();
    configure({{"KWS_TEST_SPAWN_CHILD", "1"}});
    auto ex = start();
    pid_t worker = ex->childpid();
    auto tree = descendant_pids(worker);
    ASSERT_EQ(tree.size(), 1u);
    ex->submit(service("sleep:30;echo", 60), {}, "", {});
    auto t0 = clk::now();
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    auto r = ex->result();
    const auto* err = std::get_if<PXError>(&r);
    ASSERT_TRUE(err) << px_kind_name(r);
    EXPECT_EQ(err->name, "BrokenProcess");
    // The end is seen in the call's own poll, without waiting out a receive.
    EXPECT_LT(since(t0), 2.5);
    EXPECT_TRUE(eventually([&] { return gone(worker) && gone(tree[0]); }, 5))
        << "a zombie or a stray is left";
    EXPECT_NE(ex->childpid(), worker);
    EXPECT_EQ(pid_of(call(*ex, "echo")), ex->childpid());
}

TEST_F(ExecutorTest, ShutdownStartTwiceStartsOneThreadAndBarsLaterStarts) {
    configure();
    auto ex = start();
    auto t0 = clk::now();
    ex->shutdown_wait();  // nothing started: returns at once
    EXPECT_LT(since(t0), 0.5);
    pid_t pid = ex->childpid();
    ex->shutdown_start();
    ex->shutdown_start();
    ex->shutdown_wait();
    ex->shutdown_wait();
    EXPECT_EQ(sink.count("Sending SHUTDOWN to the worker process " + std::to_string(pid)), 1);
    EXPECT_FALSE(process_alive(pid));

    ex->restart();  // starts nothing any more
    EXPECT_FALSE(ex->process_running());
    EXPECT_EQ(ex->childpid(), pid);
    auto r = call(*ex, "echo");
    EXPECT_TRUE(std::holds_alternative<PXError>(r)) << px_kind_name(r);
    EXPECT_FALSE(ex->process_running());
}

TEST_F(ExecutorTest, ABatchExecutorEndsItsProcessAfterTheCall) {
    configure();
    auto ex = start(WRKCLS_BATCH);
    pid_t pid = ex->childpid();
    EXPECT_EQ(pid_of(call(*ex, "progress:50;echo")), pid);
    EXPECT_FALSE(ex->process_running());
    EXPECT_FALSE(process_alive(pid));
    EXPECT_GE(sink.find("Running registered cleanup actions for process " + std::to_string(pid)), 0);
}

TEST_F(ExecutorTest, AConsumerThatStopsEarlyStillGetsTheClosingSteps) {
    configure();
    auto cond = std::make_shared<PoolCondition>();
    ProcessExecutor ex(credentials, *config, "test", cond, WRKCLS_POOLED, sink.logger());
    pid_t pid = ex.childpid();
    ASSERT_TRUE(ex.try_lock_run());
    ex.submit(service("progress:1;sleep:0.2;echo"), {}, "", {});
    EXPECT_THROW(ex.progressive([](const PXAny&) { throw std::runtime_error("consumer gone"); }),
                 std::runtime_error);
    // Run lock released and the worker, possibly still busy with the call, restarted.
    EXPECT_FALSE(ex.run_locked());
    EXPECT_NE(ex.childpid(), pid);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_TRUE(ex.try_lock_run());
    EXPECT_EQ(pid_of((ex.submit(service("echo"), {}, "", {}), ex.result())), ex.childpid());
    EXPECT_FALSE(ex.run_locked());
}

}  // namespace
}  // namespace korvel
