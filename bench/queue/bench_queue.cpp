// Operations per second of the batch queue (append, acquire, update) with 10, 1,000 and 10,000
// batches queued, beside the plain replace cycle of the queue file (lock, read, write a
// temporary file, force it to disk, rename, force the folder) on a file of the same size on the
// same disk, and the ratio of the two. Run by hand:
//
//   bench_queue [--storage files|postgres] [FOLDER] [SECONDS_PER_FIGURE]
//
// FOLDER (default: a new folder under /var/tmp) must be on the disk to measure. With
// `--storage postgres` the benchmark starts its own PostgreSQL server in FOLDER (as user 65534
// when run as root) and prints each operation's rate and its cost against the cost with 10
// batches queued.

#include <unistd.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "libcommon/file_lock.hpp"
#include "libcommon/json_text.hpp"
#include "libconfig/korvel_config.hpp"
#include "libstorage/file_storage.hpp"
#include "libstorage/postgres_storage.hpp"
#include "support/postgres_server.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

/// A batch record of a realistic size (about 1.5 kB), as the service-call handler makes it.
json::object record(const std::string& uuid, int i) {
    json::object ses{{"tenantid", "T" + std::to_string(i % 20)},
                     {"sessid", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                     {"userid", "user" + std::to_string(i % 50)},
                     {"azieid", "AZ" + std::to_string(i % 3)},
                     {"sessuuid", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                     {"ambiente", "prod"},
                     {"lang", "it"}};
    json::object b;
    b["uuid"] = uuid;
    b["session"] = json::object{
        {"iss", "https://portal.example.com/"},
        {"iat", 1700000000},
        {"exp", 1700003600},
        {"aud", json::array{"app", "batch"}},
        {"ses", std::move(ses)},
        {"auth", json::object{{"cookies", json::object{{"sid", "a8f5f167f44f4964e6c998dee827110c"}}},
                              {"headers", json::object{}}}}};
    b["service"] = json::object{{"lang", "cobol"},
                                {"program", "PAYROLL01"},
                                {"worker-timeout", 30},
                                {"batch", true},
                                {"batch-maxvalue", 100},
                                {"content-type", "application/json"},
                                {"encoding", "utf-8"},
                                {"audience", json::array{"app"}},
                                {"_path_ambiente", "/srv/kws/services/prod"},
                                {"_path_json", "payroll/run.json"},
                                {"_service_json", "payroll/run.json"}};
    b["path"] = "/palvows/prod/start/payroll/run";
    b["selector"] = json::array{"palvows", "prod", "start", "payroll", "run"};
    b["request"] =
        json::object{{"content-type", "application/json"},
                     {"encoding", "utf-8"},
                     {"bytes", "eyJtb250aCI6ICIyMDIzLTEyIiwgImNvbXBhbnkiOiAiQVoxIiwgIm1vZGUiOiAiZnVsbCJ9\n"}};
    json::object env;
    for (int k = 0; k < 12; ++k)
        env["KWS_VAR_" + std::to_string(k)] =
            "/srv/kws/data/tenant" + std::to_string(i % 20) + "/v" + std::to_string(k);
    b["resenv"] = std::move(env);
    b["status"] = "scheduled";
    b["progress"] = json::object{{"min", 0}, {"max", 100}, {"value", -1}};
    for (const char* k : {"start_time", "node_url", "node_uuid", "node_life", "exception", "traceback",
                          "end_time", "retcode", "response"})
        b[k] = nullptr;
    return b;
}

std::string uuid_of(const std::string& tag, int i) { return tag + "-" + std::to_string(i); }

void fill_queue(const std::string& path, int n, const std::string& tag) {
    json::array q;
    for (int i = 0; i < n; ++i) q.push_back(record(uuid_of(tag, i), i));
    LockedFile f = LockedFile::open(path, LockedFile::Mode::read_write);
    f.replace(to_json(json::object{{"batch_queue", std::move(q)}}));
}

struct Figure {
    double op_per_s = 0, plain_per_s = 0;
};

/// Alternates `op` and `plain` (so that both see the same load of the machine) until about
/// `seconds` have passed, at least 3 and at most `max_ops` times; `after` runs between rounds,
/// outside the timing.
Figure measure(double seconds, int max_ops, const std::function<void(int)>& op,
               const std::function<void()>& plain, const std::function<void(int)>& after) {
    double op_time = 0, plain_time = 0;
    int n = 0;
    auto t_start = Clock::now();
    while (n < max_ops &&
           (n < 3 || std::chrono::duration<double>(Clock::now() - t_start).count() < seconds)) {
        auto t0 = Clock::now();
        op(n);
        auto t1 = Clock::now();
        plain();
        auto t2 = Clock::now();
        op_time += std::chrono::duration<double>(t1 - t0).count();
        plain_time += std::chrono::duration<double>(t2 - t1).count();
        after(++n);
    }
    return {n / op_time, n / plain_time};
}

}  // namespace

int bench_postgres(const std::string& root, double seconds);

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string storage_class = "files";
    if (args.size() >= 2 && args[0] == "--storage") {
        storage_class = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (storage_class != "files" && storage_class != "postgres") {
        std::fprintf(stderr, "--storage: files or postgres\n");
        return 1;
    }
    std::string root = !args.empty() ? args[0] : "";
    const double seconds = args.size() > 1 && !args[1].empty() ? std::stod(args[1]) : 2.0;
    if (storage_class == "postgres") return bench_postgres(root, seconds);
    bool own_root = root.empty();
    if (own_root) {
        root = "/var/tmp/kws-bench-queue-XXXXXX";
        if (!::mkdtemp(root.data())) {
            std::perror("mkdtemp");
            return 1;
        }
    }
    fs::create_directories(root);
    const std::string shared = root + "/shared";
    json::object cfg{
        {"service_name", "kws"},
        {"listen_port", 8443},
        {"path_ssl_crt", root + "/crt.pem"},
        {"path_ssl_key", root + "/key.pem"},
        {"path_temp", root + "/temp"},
        {"kws_debug", false},
        {"kws_workers", json::object{}},
        {"max_session_size", 100000},
        {"max_request_size", 1024},
        {"max_response_size", 1048576},
        {"shared_storage", json::object{{"cls", "files"}, {"path", shared}}},
        {"batch_limits", json::object{{"scheduled", json::object{{"user", 0}, {"tenant", 0}, {"server", 0}}},
                                      {"running", json::object{{"user", 0}, {"tenant", 0}, {"server", 0}}}}}};
    const std::string cfg_path = root + "/config.json";
    {
        std::FILE* f = std::fopen(cfg_path.c_str(), "w");
        if (!f) {
            std::perror(cfg_path.c_str());
            return 1;
        }
        std::string text = to_json(cfg);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    KorvelConfig config(cfg_path);
    FileStorage storage(config);
    const std::string queue = storage.queuepath();
    const std::string plain = shared + "/plain.json";

    std::printf("folder %s, about %.1f s per figure\n\n", shared.c_str(), seconds);
    std::printf("%8s %9s | %-26s | %-26s | %-26s\n", "batches", "file kB", "append/s  plain/s  ratio",
                "acquire/s plain/s  ratio", "update/s  plain/s  ratio");
    for (int n : {10, 1000, 10000}) {
        const int max_ops = n >= 10000 ? 60 : 2000;
        fill_queue(queue, n, "q");
        const std::string text = LockedFile::open(queue, LockedFile::Mode::read).read_all();
        {
            LockedFile f = LockedFile::open(plain, LockedFile::Mode::create);
            f.replace(text);
        }
        // The plain cycle, with a buffer kept between cycles as the storage keeps its own.
        std::string buffer;
        auto cycle = [&] {
            LockedFile f = LockedFile::open(plain, LockedFile::Mode::read_write);
            f.read_all(buffer);
            f.replace(buffer);
        };
        const int refill = std::max(1, n / 10);

        // append: the queue is put back to n batches whenever it has grown by a tenth.
        fill_queue(queue, n, "q");
        Figure append = measure(
            seconds, max_ops, [&](int i) { storage.batch_queue_append(record(uuid_of("new", i), i)); }, cycle,
            [&](int done) {
                if (done % refill == 0) fill_queue(queue, n, "q");
            });

        // acquire: each call chooses one scheduled batch and rewrites; refilled when all run.
        fill_queue(queue, n, "q");
        Figure acquire = measure(
            seconds, max_ops, [&](int) { storage.batch_queue_acquire("bench-life"); }, cycle,
            [&](int done) {
                if (done % n == 0) fill_queue(queue, n, "q");
            });

        // update: the progress of a queued batch, as a runner writes it.
        fill_queue(queue, n, "q");
        Figure update = measure(
            seconds, max_ops,
            [&](int i) {
                storage.batch_queue_update(
                    json::object{{"uuid", uuid_of("q", i % n)},
                                 {"progress", json::object{{"min", 0}, {"max", 100}, {"value", i % 100}}}});
            },
            cycle, [](int) {});

        std::printf("%8d %9.0f |", n, text.size() / 1024.0);
        for (const Figure& f : {append, acquire, update})
            std::printf(" %8.1f %8.1f %7.2f  |", f.op_per_s, f.plain_per_s, f.op_per_s / f.plain_per_s);
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\nratio: operations per second of the queue operation / of the plain replace cycle\n");
    if (own_root) fs::remove_all(root);
    return 0;
}

namespace {

/// The configuration of the benchmark's storage, written into `root`.
std::string write_config(const std::string& root, const json::object& storage) {
    json::object cfg{
        {"service_name", "kws"},
        {"listen_port", 8443},
        {"path_ssl_crt", root + "/crt.pem"},
        {"path_ssl_key", root + "/key.pem"},
        {"path_temp", root + "/temp"},
        {"kws_debug", false},
        {"kws_workers", json::object{}},
        {"max_session_size", 100000},
        {"max_request_size", 1024},
        {"max_response_size", 1048576},
        {"shared_storage", storage},
        {"batch_sched_bytes", 0},
        {"batch_limits", json::object{{"scheduled", json::object{{"user", 0}, {"tenant", 0}, {"server", 0}}},
                                      {"running", json::object{{"user", 0}, {"tenant", 0}, {"server", 0}}}}}};
    const std::string path = root + "/config-" + std::string(storage.at("cls").as_string()) + ".json";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::string text = to_json(cfg);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

}  // namespace

int bench_postgres(const std::string& given_root, double seconds) {
    korvel::testing::PostgresServer pg;
    KorvelConfig config(write_config(pg.folder(), json::object{{"cls", "postgres"}, {"dsn", pg.dsn()}}));
    PostgresStorage storage(config);
    (void)given_root;
    auto fill = [&](int n) {
        pg.sql("TRUNCATE kws_batches");
        for (int i = 0; i < n; ++i) storage.batch_queue_update(record(uuid_of("q", i), i));
    };
    std::printf("PostgreSQL %s, about %.1f s per figure\n\n", pg.folder().c_str(), seconds);
    std::printf("%8s | %-24s | %-24s | %-24s\n", "batches", "append/s  cost vs 10", "acquire/s cost vs 10",
                "update/s  cost vs 10");
    double base[3] = {0, 0, 0};
    for (int n : {10, 1000, 10000}) {
        const int max_ops = 5000;
        auto none = [] {};
        fill(n);
        // append: the appended batches are taken out again whenever they are a tenth more.
        const int refill = std::max(1, n / 10);
        Figure append = measure(
            seconds, max_ops, [&](int i) { storage.batch_queue_append(record(uuid_of("new", i), i)); }, none,
            [&](int done) {
                if (done % refill == 0) pg.sql("DELETE FROM kws_batches WHERE uuid LIKE 'new-%'");
            });
        pg.sql("DELETE FROM kws_batches WHERE uuid LIKE 'new-%'");
        // acquire: each call takes one scheduled batch, which then ends (outside the timing, so
        // that running batches stay as few as the running limits keep them); all are scheduled
        // again once taken.
        std::string taken;
        Figure acquire = measure(
            seconds, max_ops,
            [&](int) {
                auto b = storage.batch_queue_acquire("bench-life");
                taken = b ? std::string(b->at("uuid").as_string()) : "";
            },
            none,
            [&](int done) {
                if (!taken.empty())
                    storage.batch_queue_update(json::object{{"uuid", taken}, {"status", "finished"}});
                if (done % n == 0) pg.sql("UPDATE kws_batches SET status = 'scheduled'");
            });
        Figure update = measure(
            seconds, max_ops,
            [&](int i) {
                storage.batch_queue_update(
                    json::object{{"uuid", uuid_of("q", i % n)},
                                 {"progress", json::object{{"min", 0}, {"max", 100}, {"value", i % 100}}}});
            },
            none, [](int) {});
        std::printf("%8d |", n);
        int k = 0;
        for (const Figure& f : {append, acquire, update}) {
            if (n == 10) base[k] = f.op_per_s;
            std::printf(" %9.1f %10.2f    |", f.op_per_s, base[k] / f.op_per_s);
            ++k;
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("\ncost vs 10: time per operation / time per operation with 10 batches queued\n");
    return 0;
}
