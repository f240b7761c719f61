// A node in a test of the shared storage: a separate process that works on the shared queue
// (a folder or a PostgreSQL database, as its configuration says).
//
//   storage_helper append  CONFIG COUNT PREFIX            appends PREFIX-0 ... PREFIX-(COUNT-1)
//   storage_helper acquire CONFIG LIFE STOP_FILE OUT_FILE acquires and finishes batches until
//                                                         STOP_FILE exists and none is left;
//                                                         writes each acquired UUID to OUT_FILE
//   storage_helper hold    FILE READY_FILE                holds FILE's lock until killed
//   storage_helper churn   CONFIG READY_FILE              appends and updates big batches forever
//   storage_helper fsize   CONFIG LIMIT                   appends a big batch under a file size
//                                                         limit of LIMIT bytes
//
// Exit status: 0 done; 1 wrong use; 2 a storage failure (kind and message on standard error);
// for fsize 0 means the append failed with StorageIOError, 3 that it did not fail.

#include <sys/resource.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"
#include "libconfig/korvel_config.hpp"
#include "libstorage/file_storage.hpp"

namespace json = boost::json;
using namespace korvel;

namespace {

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json::object small_batch(const std::string& uuid, const std::string& tenant, const std::string& user,
                         std::size_t payload = 0) {
    json::object b;
    b["uuid"] = uuid;
    b["session"] =
        json::object{{"ses", json::object{{"tenantid", tenant}, {"userid", user}, {"azieid", "AZ"}}}};
    b["request"] = json::object{{"bytes", std::string(payload, 'x')}};
    b["status"] = "scheduled";
    b["progress"] = json::object{{"min", 0}, {"max", 100}, {"value", -1}};
    for (const char* k : {"start_time", "node_url", "node_uuid", "node_life", "end_time", "retcode"})
        b[k] = nullptr;
    return b;
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

int append(const std::vector<std::string>& a) {
    KorvelConfig config(a.at(0));
    std::unique_ptr<BaseStorage> shared = get_shared_storage(config, {.lock_timeout = 20});
    BaseStorage& storage = *shared;
    const int count = std::stoi(a.at(1));
    for (int i = 0; i < count; ++i) {
        // Spread over tenants and users, as real callers are.
        std::string id = a.at(2) + "-" + std::to_string(i);
        if (!storage.batch_queue_append(
                small_batch(id, "T" + std::to_string(i % 5), "U" + std::to_string(i % 7))))
            throw RuntimeError("append refused: " + id);
    }
    return 0;
}

int acquire(const std::vector<std::string>& a) {
    KorvelConfig config(a.at(0));
    std::unique_ptr<BaseStorage> shared = get_shared_storage(config, {.lock_timeout = 20});
    BaseStorage& storage = *shared;
    const std::string life = a.at(1), stop = a.at(2);
    std::ofstream out(a.at(3));
    for (;;) {
        // Look at the stop mark before asking: a "none" after it was set means none is left.
        bool stopping = exists(stop);
        std::optional<json::object> b = storage.batch_queue_acquire(life);
        if (!b) {
            if (stopping) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        out << b->at("uuid").as_string().c_str() << '\n';
        json::object done{
            {"uuid", b->at("uuid")}, {"status", "finished"}, {"end_time", now()}, {"retcode", 200}};
        storage.batch_queue_update(done);
    }
    out.close();
    return out ? 0 : 2;
}

int hold(const std::vector<std::string>& a) {
    LockedFile f = LockedFile::open(a.at(0), LockedFile::Mode::read_write, 5);
    std::ofstream(a.at(1)) << "locked";
    for (;;) ::pause();
}

int churn(const std::vector<std::string>& a) {
    KorvelConfig config(a.at(0));
    FileStorage storage(config, {.lock_timeout = 20});
    std::ofstream(a.at(1)) << "started";
    for (long i = 0;; ++i) {
        std::string id = "churn-" + std::to_string(::getpid()) + "-" + std::to_string(i);
        storage.batch_queue_append(small_batch(id, "T", "U", 200000));
        // Ended long ago: the next cleaning drops it, so the queue stays the same size.
        storage.batch_queue_update(json::object{{"uuid", id}, {"status", "finished"}, {"end_time", 1000.0}});
    }
}

int fsize(const std::vector<std::string>& a) {
    KorvelConfig config(a.at(0));
    FileStorage storage(config, {.lock_timeout = 5});
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(std::stoll(a.at(1)));
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    try {
        storage.batch_queue_append(small_batch("too-big", "T", "U", 2 * lim.rlim_cur));
    } catch (const StorageIOError& e) {
        std::cerr << error_text(e);
        return 0;
    }
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    std::string mode = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (mode == "append") return append(args);
        if (mode == "acquire") return acquire(args);
        if (mode == "hold") return hold(args);
        if (mode == "churn") return churn(args);
        if (mode == "fsize") return fsize(args);
    } catch (const std::exception& e) {
        std::cerr << mode << ": " << error_text(e);
        return 2;
    }
    return 1;
}
