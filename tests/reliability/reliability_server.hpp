#pragma once
// The server under faults, for the reliability tests: one installation (a tenant "https://tenant"
// with environment "prod" and start "s1", the test worker as language "cobol" recording its
// starts and calls), and what the tests read of the server from outside: its process tree, its
// open descriptors and its workers, from /proc (the tests run as root, the server as nobody).

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libcommon/json_text.hpp"
#include "libcommon/process_tree.hpp"
#include "libcommon/uuid.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel::testing {

/// The processes below `root`, live ones and zombies apart.
struct ProcessTree {
    std::vector<pid_t> live, zombies;
    bool empty() const { return live.empty() && zombies.empty(); }
    std::string describe() const {
        std::string out = "live:";
        for (pid_t p : live) out += " " + std::to_string(p);
        out += "; zombies:";
        for (pid_t p : zombies) out += " " + std::to_string(p);
        return out;
    }
};

inline ProcessTree tree_below(pid_t root) {
    ProcessTree t;
    for (pid_t p : descendant_pids(root)) {
        auto st = read_proc_stat(p);
        if (!st) continue;
        (st->state == 'Z' ? t.zombies : t.live).push_back(p);
    }
    return t;
}

inline bool is_alive(pid_t pid) {
    auto st = read_proc_stat(pid);
    return st && st->state != 'Z';
}

/// The command line of `pid`, its words joined by blanks; empty when it is gone.
inline std::string command_line(pid_t pid) {
    std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw)
        if (c == '\0') c = ' ';
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return raw;
}

/// The live children of `server` whose command line ends with the worker word `kind`.
inline std::vector<pid_t> workers_of(pid_t server, const std::string& kind) {
    std::vector<pid_t> out;
    for (pid_t p : tree_below(server).live) {
        auto st = read_proc_stat(p);
        std::string cmd = command_line(p);
        if (st && st->ppid == server && cmd.size() > kind.size() &&
            cmd.compare(cmd.size() - kind.size() - 1, std::string::npos, " " + kind) == 0)
            out.push_back(p);
    }
    return out;
}

/// The descriptors `pid` holds open (-1 when it is gone).
inline int open_descriptors(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

/// Makes this test process the subreaper of whatever it starts: processes that the server's tree
/// leaves behind are re-parented here instead of to init, so that they stay in sight.
inline void adopt_orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) throw std::runtime_error("PR_SET_CHILD_SUBREAPER");
}

/// Collects the exited children of this process; returns how many.
inline int reap_exited_children() {
    int n = 0;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) ++n;
    return n;
}

/// What a test changes of the installation.
struct ServerSetup {
    int pool_size = 2;
    boost::json::object worker_environ;  ///< laid over the test worker's environment
    boost::json::object config;          ///< laid over the configuration; a null drops the key
};

class ReliabilityServer {
  public:
    static constexpr const char* kPath = "/www/palvows/prod/s1/";

    explicit ReliabilityServer(ServerSetup s = {}) : port(free_port()), setup(std::move(s)) {
        // The tests write to connections that the server closes (a shutdown, a refused request):
        // such a write fails with EPIPE instead of ending the test.
        ::signal(SIGPIPE, SIG_IGN);
        ::mkdir(dir.file("shared").c_str(), 0777);
        ::chmod(dir.file("shared").c_str(), 0777);
        dir.write("resources.json", to_json(boost::json::parse(R"({"tid:https://tenant": {"env:prod": {
            "start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                                               env() + R"("}}},
            "start:s1": {}}}})")));
    }

    std::string env() const { return dir.path() + "/env/prod"; }

    /// Writes the descriptor `name`.json of a waiting service running `program` on the test worker.
    void service(const std::string& name, const std::string& program, boost::json::object extra = {}) {
        boost::json::object d{{"program", program},  {"encoding", "utf-8"},
                              {"lang", "cobol"},     {"wait", true},
                              {"worker-timeout", 5}, {"content-type", "application/json"},
                              {"batch-maxvalue", 10}};
        for (auto& kv : extra) d[kv.key()] = kv.value();
        dir.write("env/prod/" + name + ".json", to_json(d));
    }

    /// Starts the server and waits until it serves; false (with its output in `why`) otherwise.
    bool start(std::string& why) {
        auto cfg = minimal_config(dir.path(), port);
        cfg["resources_db"] = dir.file("resources.json");
        cfg["shared_storage"] = boost::json::object{{"cls", "files"}, {"path", dir.file("shared")}};
        cfg["devel_session"] = boost::json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
            "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
        boost::json::object wenv{{"KWS_TEST_STARTS_FILE", dir.file("starts")},
                                 {"KWS_TEST_CALLS_FILE", dir.file("calls")}};
        for (auto& kv : setup.worker_environ) wenv[kv.key()] = kv.value();
        std::string worker = binary_dir() + "/bin/kws_test_worker";
        // The words after the program tell pooled workers from batch workers in /proc.
        cfg["kws_workers"] = boost::json::object{
            {"cobol", worker_entry({worker, "pooled"}, {worker, "batch"}, true, setup.pool_size, wenv)}};
        for (auto& kv : setup.config) {
            if (kv.value().is_null())
                cfg.erase(kv.key());  // a key left out, as null means
            else
                cfg[kv.key()] = kv.value();
        }
        server = std::make_unique<KorvelProcess>(dir, cfg);
        bool ready = server->wait_ready();
        if (!ready) why = server->output();
        return ready;
    }

    /// This node's status file in the shared folder.
    std::string status_file() const {
        return dir.file("shared/kws_stats_" + uuid5_url("https://127.0.0.1:" + std::to_string(port) + "/") +
                        ".json");
    }
    /// The programs the workers were called with, one per call, in order.
    std::vector<std::string> calls() const { return lines_of(dir.file("calls"), true); }
    /// The worker processes started so far.
    std::vector<std::string> starts() const { return lines_of(dir.file("starts"), false); }

    /// The live worker processes of the server started with the worker word `kind` ("pooled" or
    /// "batch"). A worker's own child has the same command line, and once its worker is gone it
    /// is the server's child too; only workers are in the starts file.
    std::vector<pid_t> workers(const std::string& kind) const {
        std::vector<pid_t> out;
        auto started = starts();
        for (pid_t p : workers_of(server->pid(), kind))
            if (std::find(started.begin(), started.end(), std::to_string(p)) != started.end())
                out.push_back(p);
        return out;
    }

    TempDir dir{true};
    int port;
    ServerSetup setup;  ///< may still change until start()
    std::unique_ptr<KorvelProcess> server;

  private:
    static std::vector<std::string> lines_of(const std::string& file, bool drop_pid) {
        std::vector<std::string> out;
        std::istringstream in(slurp(file));
        for (std::string line; std::getline(in, line);) {
            auto blank = line.find(' ');
            out.push_back(drop_pid && blank != std::string::npos ? line.substr(blank + 1) : line);
        }
        return out;
    }
};

}  // namespace korvel::testing
