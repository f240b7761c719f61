// The COBOL worker program as the server sees it: real worker processes over real channels, calling
// small COBOL programs that cobc builds into a temporary modules folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libcommon/child_process.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/uuid.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkwsproto/kwsproto.hpp"
#include "libproc0parent/channel_credentials.hpp"
#include "libproc0parent/parent_context.hpp"
#include "libproc0pool/process_executor.hpp"
#include "support/cobol_modules.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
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
};

std::string describe(const Reply& r) {
    return r.kind + " " + std::to_string(r.code) + " body=[" + r.body.substr(0, 300) + "] cls=" + r.cls +
           " text=[" + r.text + "]";
}

class CobolWorkerTest : public ::testing::Test {
  protected:
    // The programs are built once for every test of the suite.
    static void SetUpTestSuite() {
        modules_dir_ = new TempDir();
        korvel::testing::build_cobol_modules(modules_dir_->path(), {"ECHOSVC", "ENVSVC", "COUNTSVC", "BADSUB",
                                                                    "STOPSVC", "CRASHSVC", "BATCHSVC"});
    }
    static void TearDownTestSuite() {
        delete modules_dir_;
        modules_dir_ = nullptr;
    }
    static std::string modules() { return modules_dir_->path(); }

    static json::object service(const std::string& program, double timeout = 5) {
        return json::object{
            {"program", program},        {"lang", "cobol"},          {"wait", true},
            {"worker-timeout", timeout}, {"request-size", 16 << 20}, {"response-size", 16 << 20}};
    }

    std::unique_ptr<ParentContext> start(std::vector<std::string> args = {}) {
        std::vector<std::string> cmd = {KWS_COBOL_WORKER, "--modules", modules()};
        cmd.insert(cmd.end(), args.begin(), args.end());
        auto pc = std::make_unique<ParentContext>(
            credentials, cmd,
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"WORKER_OWN", "w"}});
        auto end = clk::now() + std::chrono::seconds(5);
        while (clk::now() < end) {
            auto f = pc->recv(0.2);
            if (f && is_online(*f)) return pc;
        }
        ADD_FAILURE() << "the worker did not come online";
        return pc;
    }

    Reply call(ParentContext& pc, const json::object& svc, std::string_view body = "",
               const json::object& res = {}, double limit = 10) {
        Reply r;
        auto t0 = clk::now();
        EXPECT_TRUE(pc.send_multipart(create_submit(svc, json::object{}, res, body), 0).has_value());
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
                auto b = pc.recv(5);
                EXPECT_TRUE(b.has_value()) << "no body after the retcode word";
                r.body = b.value_or("");
                break;
            } else if (is_timedout(*f)) {
                r.kind = "timedout";
                break;
            } else if (auto t = read_traceback(*f)) {
                r.kind = "traceback";
                r.cls = (*t)[0];
                r.text = t->size() > 1 ? (*t)[1] : "";
                break;
            }
        }
        return r;
    }

    /// The wait status of a worker that ends by itself within a few seconds.
    static std::optional<int> ended(ParentContext& pc) {
        if (!pc.proc().wait(5)) return std::nullopt;
        return pc.proc().wait_status();
    }

    TempDir dir;
    std::string password = uuid4();
    std::shared_ptr<ChannelCredentials> credentials = std::make_shared<ChannelCredentials>(password);
    static TempDir* modules_dir_;
};
TempDir* CobolWorkerTest::modules_dir_ = nullptr;

TEST_F(CobolWorkerTest, CallsGetTheirBodyTheirVariablesAndFreshState) {
    auto pc = start();
    Reply r = call(*pc, service("ECHOSVC"), R"({"n": 1})");
    EXPECT_EQ(describe(r), describe(Reply{"retcode", 200, R"({"n": 1})"}));
    r = call(*pc, service("ECHOSVC"), "");
    EXPECT_EQ(describe(r), describe(Reply{"retcode", 200, ""}));

    // A resource variable is seen; what the program set itself is gone at the next call.
    json::object res{{"TENANT_VAR", "v1"}};
    for (int i = 0; i < 2; ++i) {
        r = call(*pc, service("ENVSVC"), "", res);
        EXPECT_EQ(r.body, R"x({"var": "v1", "mine": "(unset)"})x") << i;
    }
    r = call(*pc, service("ENVSVC"), "", json::object{{"TENANT_VAR", "v2"}, {"SET_BY_PROGRAM", "given"}});
    EXPECT_EQ(r.body, R"x({"var": "v2", "mine": "given"})x");
    r = call(*pc, service("ENVSVC"), "", {});
    EXPECT_EQ(r.body, R"x({"var": "(unset)", "mine": "(unset)"})x");

    // WORKING-STORAGE starts from its VALUE clauses at every call.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(*pc, service("COUNTSVC")).body, "0001") << i;

    // Bodies of several MiB both ways, and the buffers' capacity exactly.
    std::string big(4 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    r = call(*pc, service("ECHOSVC"), big);
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(r.body == big) << r.body.size();
    std::string full(8 << 20, 'y');
    EXPECT_EQ(call(*pc, service("ECHOSVC"), full).body.size(), full.size());
    // A short body after a long one finds nothing of it.
    EXPECT_EQ(call(*pc, service("COUNTSVC")).body, "0001");
    EXPECT_TRUE(pc->proc().running());
}

TEST_F(CobolWorkerTest, NamesThatAreNoModuleOfTheFolderAre404WithoutACall) {
    // "abort" and "raise" are libc functions, KWSPROGRESS the worker's own: calling any of them
    // would end the worker instead of answering.
    std::filesystem::create_directories(dir.file("elsewhere"));
    std::filesystem::copy_file(modules() + "/ECHOSVC.so", dir.file("elsewhere/OUTSIDE.so"));
    // A module file of the folder does not make a name that resolves elsewhere callable.
    for (const char* shadowed : {"getpid", "KWSPROGRESS"})
        std::filesystem::copy_file(modules() + "/ECHOSVC.so", modules() + "/" + shadowed + ".so",
                                   std::filesystem::copy_options::overwrite_existing);
    for (std::string name : {"NOPE", "getpid", "abort", "raise", "KWSPROGRESS", "echosvc", "ECHOSVC.so",
                             "../ECHOSVC", "", "OUTSIDE", "/bin/sh"}) {
        SCOPED_TRACE(name);
        auto pc = start();
        Reply r = call(*pc, service(name));
        EXPECT_EQ(describe(r), describe(Reply{"retcode", 404, R"({"Exception": "PROGRAM_NOT_FOUND"})"}));
        // Any answer other than 200 makes the server restart a pooled worker: it leaves cleanly.
        auto st = ended(*pc);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }
}

TEST_F(CobolWorkerTest, EveryEndOfTheProcessIsReported) {
    struct Case {
        const char* program;
        const char* body;
        const char* kind;
        std::int64_t code;
        const char* cls;
        std::string text;
        std::string reply_body;
        bool signaled;
        int status;  // exit status or signal
    };
    int line = korvel::testing::cobol_line_of("BADSUB", "WS-ITEM(WS-I)");
    ASSERT_GT(line, 0);
    const Case cases[] = {
        {"BADSUB", "12345", "traceback", 0, "EC-BOUND-SUBSCRIPT", "BADSUB.cob:" + std::to_string(line) + ": ",
         "", false, 1},
        {"CRASHSVC", "", "traceback", 0, "ProgramError", "killed by signal 11 (SIGSEGV)", "", true, SIGSEGV},
        {"STOPSVC", "", "retcode", 202, "", "", R"({"stopped": true})", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto pc = start();
        Reply r = call(*pc, service(c.program), c.body);
        EXPECT_EQ(r.kind, c.kind) << describe(r);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.cls, c.cls);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        EXPECT_EQ(r.body, c.reply_body);
        auto st = ended(*pc);
        ASSERT_TRUE(st.has_value());
        if (c.signaled) {
            EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.status) << *st;
        } else {
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == c.status) << *st;
        }
    }
}

TEST_F(CobolWorkerTest, BodiesOverTheCapacityOrTheRequestSizeAre413WithoutACall) {
    struct Case {
        std::size_t size;
        std::optional<int> request_size;
    };
    for (const Case& c : {Case{(8 << 20) + 1, std::nullopt}, Case{101, 100}}) {
        SCOPED_TRACE(c.size);
        auto pc = start();
        auto svc = service("CRASHSVC");
        if (c.request_size) svc["request-size"] = *c.request_size;
        Reply r = call(*pc, svc, std::string(c.size, 'z'));
        EXPECT_EQ(describe(r), describe(Reply{"retcode", 413, R"({"Exception": "REQUEST_TOO_LARGE"})"}));
        auto st = ended(*pc);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }
}

// The worker as the configuration names it, driven by the executor the server uses. The batch
// endpoints that would show progress to a caller are built elsewhere; the progress words are
// shown here, where the batch runner reads them.
class CobolExecutorTest : public CobolWorkerTest {
  protected:
    KorvelConfig& configure() {
        json::object o = korvel::testing::unit_config(dir.file("temp"));
        o["kws_workers"] = json::object{
            {"cobol", korvel::testing::worker_entry({KWS_COBOL_WORKER, "--modules", modules()},
                                                    {KWS_COBOL_WORKER, "--batch", "--modules", modules()})}};
        config.emplace(dir.write("config.json", to_json(o, 4)));
        return *config;
    }
    std::unique_ptr<ProcessExecutor> executor(std::string_view wrkcls) {
        return std::make_unique<ProcessExecutor>(credentials, *config, "cobol", nullptr, wrkcls,
                                                 [](const std::vector<std::string>&, const LogOpts&) {});
    }
    std::optional<KorvelConfig> config;
};

TEST_F(CobolExecutorTest, BatchCallDeliversProgressThenTheResultAndItsCleanupRuns) {
    configure();
    std::string scratch = dir.write("scratch.txt", "to be removed");
    auto ex = executor(WRKCLS_BATCH);
    ASSERT_TRUE(ex->online());
    pid_t worker = ex->childpid();
    ex->submit(service("BATCHSVC"), {}, "", json::object{{"BATCH_SCRATCH", scratch}});
    std::vector<std::string> seen;
    ex->progressive([&](const PXAny& r) {
        if (const auto* p = std::get_if<PXProgress>(&r)) {
            seen.push_back("progress " + std::to_string(p->value));
        } else if (const auto* res = std::get_if<PXResult>(&r)) {
            seen.push_back(std::to_string(res->status) + " " + res->body);
        } else {
            seen.push_back(std::string(px_kind_name(r)));
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"progress 1", "progress 2", "progress 3", "progress 4",
                                              "progress 5", R"(200 {"steps": 5})"}));
    // A batch worker serves one call; its registered cleanup ran once it had ended.
    EXPECT_FALSE(process_alive(worker));
    EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST_F(CobolExecutorTest, PooledWorkerServesOnAndIsReplacedAfterARuntimeError) {
    configure();
    auto ex = executor(WRKCLS_POOLED);
    ASSERT_TRUE(ex->online());
    pid_t first = ex->childpid();
    for (int i = 0; i < 3; ++i) {
        ex->submit(service("ECHOSVC"), {}, "hi", {});
        EXPECT_EQ(std::get<PXResult>(ex->result()), (PXResult{200, "hi"}));
    }
    EXPECT_EQ(ex->childpid(), first);
    ex->submit(service("BADSUB"), {}, "12345", {});
    auto r = ex->result();
    ASSERT_TRUE(std::holds_alternative<PXError>(r)) << px_kind_name(r);
    EXPECT_EQ(std::get<PXError>(r).name, "EC-BOUND-SUBSCRIPT");
    EXPECT_NE(ex->childpid(), first);
    ex->submit(service("ECHOSVC"), {}, "again", {});
    EXPECT_EQ(std::get<PXResult>(ex->result()), (PXResult{200, "again"}));
    ex->shutdown_sync();
}

}  // namespace
}  // namespace korvel
