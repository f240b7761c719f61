// Service calls end to end with the COBOL worker calling small COBOL programs that cobc builds
// while the test runs.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <set>

#include "libcommon/child_process.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/process_tree.hpp"
#include "support/cobol_modules.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// The fetcher starts soon after the server instead of after 5 s.
const bool kShortStart = [] { return ::setenv("KWS_TEST_POST_INIT_DELAY", "0.2", 1) == 0; }();

/// The COBOL worker processes under the server.
std::set<pid_t> cobol_workers(pid_t server) {
    // Lists every descendant of the server and keeps those whose kernel command name begins with
    // "kws_cobol_work". The comm file holds at most 15 characters, so the name is matched by
    // prefix rather than in full. The result is ordered by PID because it is a std::set.
    std::set<pid_t> out;
    for (pid_t p : descendant_pids(server)) {
        // A process that exits between the listing and this read leaves the stream unopened, so
        // getline leaves comm empty and that PID is skipped.
        std::ifstream in("/proc/" + std::to_string(p) + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm.starts_with("kws_cobol_work")) out.insert(p);
    }
    return out;
}

// One server with a pool of COBOL workers runs a series of calls through one TLS client. The
// checks run in order and depend on each other, because several compare worker PIDs from before
// and after a call.
TEST(CobolWorkerEndToEnd, CobolProgramsThroughThePool) {
    TempDir dir(true);
    int port = free_port();
    std::string modules = dir.file("modules");
    std::filesystem::create_directories(modules);
    // The modules are built into the folder before the server starts, and both worker command
    // lines point at that folder with --modules.
    build_cobol_modules(modules, {"ECHOSVC", "ENVSVC", "COUNTSVC", "BADSUB", "STOPSVC", "LOOPSVC"});
    std::string env = dir.path() + "/env/prod";
    // Writes one service descriptor, env/prod/<name>.json, that runs the named program
    // synchronously with a worker time limit of 5 s unless another is given.
    auto service = [&](const std::string& name, const std::string& program, double timeout = 5) {
        dir.write("env/prod/" + name + ".json", to_json(json::object{{"program", program},
                                                                     {"lang", "cobol"},
                                                                     {"encoding", "utf-8"},
                                                                     {"wait", true},
                                                                     {"content-type", "application/json"},
                                                                     {"worker-timeout", timeout}}));
    };
    // NOPE and getpid get service descriptors but no built module, so the 404 checked later
    // concerns the program rather than the service definition.
    for (const char* p : {"ECHOSVC", "ENVSVC", "COUNTSVC", "BADSUB", "STOPSVC", "NOPE", "getpid"})
        service(p, p);
    // LOOPSVC gets a 0.5 s limit so that the loop case ends quickly in a time-out rather than
    // after the default 5 s.
    service("LOOPSVC", "LOOPSVC", 0.5);
    // The start "*" entry gives every start PATH_AMBIENTE, pointing at the env folder holding the
    // descriptors, and TENANT_VAR=v1, which ENVSVC reports. The start s1 exists with nothing of
    // its own.
    dir.write("resources.json", to_json(json::parse(R"({"tid:https://tenant": {"env:prod": {
        "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                                    env + R"(", "TENANT_VAR": "v1"}}},
        "start:s1": {}}}})")));

    auto cfg = minimal_config(dir.path(), port);
    cfg["kws_debug"] = true;  // the worker's tracebacks reach the log
    cfg["resources_db"] = dir.file("resources.json");
    // The request limits are raised to 10 MiB and the response limit to 16 MiB. The 4 MiB echo
    // fits both ways, and the 8 MiB + 1 byte body (8388609 bytes) stays under 10485760, so its
    // refusal cannot come from these HTTP limits.
    cfg["max_http_request_size"] = 10 << 20;
    cfg["max_request_size"] = 10 << 20;
    cfg["max_response_size"] = 16 << 20;
    std::string worker = binary_dir() + "/bin/kws_cobol_worker";
    // The same worker binary serves pooled calls and, with --batch, batch calls. one_worker below
    // expects exactly one worker process under the server.
    cfg["kws_workers"] =
        json::object{{"cobol", worker_entry({worker, "--modules", modules},
                                            {worker, "--batch", "--modules", modules}, true, 1)}};
    cfg["devel_session"] =
        json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows", "ses": {"tenantid": "t1"}})");
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);
    // Every call goes to environment prod and start s1, the names set up in resources.json.
    const std::string base = "/www/palvows/prod/s1/";
    // Polls for up to 5 s until exactly one COBOL worker is found, and returns its PID. If the set
    // is empty at the deadline it returns -1; if the set is larger, it returns the smallest PID,
    // and the EXPECT records the failure.
    auto one_worker = [&] {
        std::set<pid_t> w;
        EXPECT_TRUE(wait_until([&] { return (w = cobol_workers(server.pid())).size() == 1; }, 5));
        return w.empty() ? pid_t(-1) : *w.begin();
    };

    auto r = c.post(base + "ECHOSVC", R"({"n": 1})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"n": 1})");
    // The PID of the worker that served the first call is kept, so the large echo can later be
    // shown to reuse the same process.
    pid_t first = one_worker();

    // A resource variable is seen; the variable the program sets is gone at the next call.
    for (int i = 0; i < 2; ++i) {
        // The call is made twice on purpose. The second answer still shows "mine" as unset, so a
        // variable set by the program during one call does not survive into the next call.
        r = c.post(base + "ENVSVC");
        EXPECT_EQ(r.body, R"x({"var": "v1", "mine": "(unset)"})x") << i;
    }
    // WORKING-STORAGE is fresh at each call.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.post(base + "COUNTSVC").body, "0001") << i;

    // 4 MiB through the server and back.
    std::string big(4 << 20, 'b');
    // Every 1021st byte becomes the digit of its index modulo 10 (0 gives '0', 1021 gives '1',
    // 2042 gives '2'). Any shifted, dropped or repeated chunk in the echo therefore differs from
    // the original.
    for (size_t i = 0; i < big.size(); i += 1021) big[i] = static_cast<char>('0' + i % 10);
    r = c.post(base + "ECHOSVC", big);
    EXPECT_EQ(r.status, 200);
    // EXPECT_TRUE is used on the comparison so that a mismatch prints only the received size, not
    // two 4 MiB bodies.
    EXPECT_TRUE(r.body == big) << r.body.size();
    // The large call did not cost a worker restart.
    EXPECT_EQ(one_worker(), first);

    // A missing module and a libc function's name: 404, and no program ran.
    for (const char* name : {"NOPE", "getpid"}) {
        // The post sends no body; each name must answer 404 with PROGRAM_NOT_FOUND.
        r = c.post(base + name);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, R"({"Exception": "PROGRAM_NOT_FOUND"})") << name;
    }
    // Over the buffers' capacity: refused without a call.
    r = c.post(base + "ECHOSVC", std::string((8 << 20) + 1, 'o'));
    // The body is one byte over 8 MiB but still under the 10 MiB HTTP limits configured above, so
    // the 413 comes from the size check in front of the worker.
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"Exception": "REQUEST_TOO_LARGE"})");

    // A runtime error: the worker error answer, the exception and its line in the log, and the
    // next call served by a new worker.
    pid_t before = one_worker();
    // This call must fail inside the program with a subscript out of bounds, which is reported in
    // the log checked below.
    r = c.post(base + "BADSUB", "12345");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body).at("Message"), "WORKER_ERROR");
    // The expected line number is looked up in BADSUB's source by its text, so the log check
    // follows edits to the program.
    int line = cobol_line_of("BADSUB", "WS-ITEM(WS-I)");
    // The traceback reaches the log asynchronously and only because kws_debug is on, so the test
    // waits up to 5 s for it.
    EXPECT_TRUE(wait_until(
        [&] { return server.output().find("PXError 'EC-BOUND-SUBSCRIPT'") != std::string::npos; }, 5))
        << server.output();
    EXPECT_NE(
        server.output().find("BADSUB.cob:" + std::to_string(line) + ": subscript of 'WS-ITEM' out of bounds"),
        std::string::npos)
        << server.output();
    // After the failed call the pool still serves, and one_worker must now find a PID different
    // from the one that ran BADSUB.
    r = c.post(base + "ECHOSVC", "after");
    EXPECT_EQ(r.body, "after");
    EXPECT_NE(one_worker(), before);

    // STOP RUN answers what the program had set.
    r = c.post(base + "STOPSVC");
    // The 202 status and the body are the values the program set before STOP RUN ended it.
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(r.body, R"({"stopped": true})");
    // The server keeps serving after STOP RUN.
    EXPECT_EQ(c.post(base + "ECHOSVC", "next").body, "next");

    // A program that loops is stopped by its time limit.
    before = one_worker();
    // LOOPSVC's 0.5 s limit turns the loop into a 408 with WORKER_TIMEOUT.
    r = c.post(base + "LOOPSVC");
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(json::parse(r.body).at("Message"), "WORKER_TIMEOUT");
    // The worker that ran the loop is gone.
    EXPECT_FALSE(process_alive(before));
    // COUNTSVC answers "0001" from the replacement worker, so the pool recovered with fresh
    // storage.
    EXPECT_EQ(c.post(base + "COUNTSVC").body, "0001");

    // A clean shutdown must exit with status 0.
    EXPECT_EQ(server.stop(), 0);
}

// A non-waiting COBOL service answers at once with a UUID. The test polls the batch status
// endpoint until the state leaves scheduled and running, then reads the result through the batch
// response endpoint.
TEST(CobolWorkerEndToEnd, ABatchShowsItsProgressAndAnswersThroughTheBatchEndpoints) {
    TempDir dir(true);
    int port = free_port();
    std::string modules = dir.file("modules");
    std::filesystem::create_directories(modules);
    build_cobol_modules(modules, {"BATCHSVC"});
    std::string env = dir.path() + "/env/prod";
    // batch-maxvalue 5 is the progress maximum the finished status must report, and the program
    // ends with value 5.
    dir.write("env/prod/BATCHSVC.json", to_json(json::object{{"program", "BATCHSVC"},
                                                             {"lang", "cobol"},
                                                             {"encoding", "utf-8"},
                                                             {"wait", false},
                                                             {"batch-maxvalue", 5},
                                                             {"content-type", "application/json"},
                                                             {"worker-timeout", 20}}));
    dir.write("resources.json", to_json(json::parse(R"({"tid:https://tenant": {"env:prod": {
        "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                                    env + R"("}}},
        "start:s1": {}}}})")));
    auto cfg = minimal_config(dir.path(), port);
    cfg["resources_db"] = dir.file("resources.json");
    cfg["batch_latency"] = 0;
    // The debug log of a finished batch reads the batch after its progress was added.
    cfg["kws_debug"] = true;
    std::string worker = binary_dir() + "/bin/kws_cobol_worker";
    cfg["kws_workers"] =
        json::object{{"cobol", worker_entry({worker, "--modules", modules},
                                            {worker, "--batch", "--modules", modules}, true, 1)}};
    cfg["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
        "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);

    // Because wait is false, the 200 carries the batch UUID instead of the program's answer.
    auto r = c.post("/www/palvows/prod/s1/BATCHSVC", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string uuid(json::parse(r.body).at("UUID").as_string());
    // Returns the status record for this UUID, or an empty object on a non-200 answer. An empty
    // object ends the wait below at once, because its null "Status" is neither scheduled nor
    // running, and the finished check then fails while showing that object.
    auto status = [&]() -> json::object {
        auto s = c.post("/www/korvelws/batch/status/" + uuid);
        if (s.status != 200) return {};
        return json::parse(s.body).at(uuid).as_object();
    };
    // Progress words from the program are seen while it runs, below the end and then at it.
    std::set<std::int64_t> seen;
    // This keeps the last record polled, which the checks after the loop read.
    json::object last;
    EXPECT_TRUE(wait_until(
        [&] {
            last = status();
            // Progress values are recorded only while the state is running, so the set holds
            // intermediate values.
            if (last["Status"] == json::value("running") && last["Progress"].is_object())
                seen.insert(last["Progress"].at("value").to_number<std::int64_t>());
            return last["Status"] != json::value("scheduled") && last["Status"] != json::value("running");
        },
        15))
        << server.output();
    EXPECT_EQ(last["Status"], json::value("finished")) << to_json(last) << server.output();
    EXPECT_FALSE(seen.empty());
    // The smallest value seen while running is below the maximum of 5, so progress was visible
    // before the end.
    EXPECT_LT(*seen.begin(), 5);
    EXPECT_EQ(last["Progress"].at("max"), json::value(5)) << to_json(last);
    EXPECT_EQ(last["Progress"].at("value"), json::value(5)) << to_json(last);

    // The response endpoint returns what the program answered, and the debug log names the same
    // UUID.
    r = c.post("/www/korvelws/batch/response/" + uuid);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"steps": 5})");
    EXPECT_NE(server.output().find("PXResult from batch '" + uuid + "':"), std::string::npos) << server.output();
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace korvel
