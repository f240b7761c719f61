// What an operator relies on: the configuration check, the service manager's readiness protocol
// and the metrics, each against the real binary.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "libcommon/json_text.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

// When run as root, the command is prefixed with setpriv to drop to uid and gid 65534 with no
// extra groups, so file permission checks apply to the configuration check. Any other user gets
// the command unchanged.
std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    if (::getuid() != 0) return argv;
    std::vector<std::string> out{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Runs the binary with --check-config, captures its output through check.out, and returns its exit
// status.
int check_config(const TempDir& dir, const std::string& config_path, std::string& output) {
    int rc = run_command(as_nobody({binary_dir() + "/bin/korvelWS", "--check-config", "-c", config_path}),
                         dir.file("check.out"));
    output = slurp(dir.file("check.out"));
    return rc;
}

// A socket listening on `port`, as a server already running there would hold it.
struct HeldPort {
    // Binds a TCP socket to the loopback address on the port and listens. ok is false if either
    // step fails. SO_REUSEADDR lets the bind succeed over leftover connections in TIME_WAIT.
    explicit HeldPort(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
    }
    ~HeldPort() { ::close(fd); }
    int fd;
    bool ok;
};

// Returns true when a TCP connect to that loopback port succeeds; the socket is always closed.
bool port_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Each case edits a known-good configuration in one way. The check must exit 1 and name the key,
// and the file where one is involved. A good configuration must then pass while its port is taken
// and without starting the worker script.
TEST(CheckConfig, EachFaultExitsOneNamingItsKeyOrFile) {
    TempDir dir(true);
    make_certificate(dir.path());
    int port = free_port();
    // A worker program that leaves a mark when it is started: the check must start none.
    std::string worker = dir.write("worker.sh", "#!/bin/sh\ntouch " + dir.file("started") + "\nexec " +
                                                    binary_dir() + "/bin/kws_test_worker\n");
    ::chmod(worker.c_str(), 0755);
    // The resource database is the empty object, and broken-resources.json is cut off in the
    // middle, so it does not parse.
    dir.write("resources.json", "{}");
    dir.write("broken-resources.json", "{\"tid:x\": ");
    dir.write("notakey.pem", "not a key\n");
    // A copy of the certificate readable only by its owner. Under as_nobody a root run cannot read
    // it; without root the owner can, so that case is skipped.
    std::string secret_crt = dir.write("secret-crt.pem", slurp(dir.file("crt.pem")));
    ::chmod(secret_crt.c_str(), 0600);

    // The baseline that every case edits. The certificate given as the key file here is replaced
    // by pub.pem in each run.
    auto good = [&] {
        json::object cfg = minimal_config(dir.path(), port);
        cfg["resources_db"] = dir.file("resources.json");
        cfg["kws_workers"] = json::object{{"cobol", worker_entry({worker})}};
        cfg["jwt_public_key_file"] = json::object{{"https://tenant", dir.file("crt.pem")}};
        return cfg;
    };
    // The certificate is a valid public key source only through its key: give the map a real
    // public key file.
    ASSERT_EQ(run_command({"openssl", "x509", "-in", dir.file("crt.pem"), "-pubkey", "-noout", "-out",
                           dir.file("pub.pem")}),
              0);
    ::chmod(dir.file("pub.pem").c_str(), 0644);

    struct Case {
        const char* name;
        std::function<void(json::object&)> edit;
        std::vector<std::string> named;  // each must appear in the output
        // Cases marked with this flag run only as root, because only then does as_nobody actually
        // change the user.
        bool needs_root = false;
    };
    std::vector<Case> cases{
        {"missing mandatory key", [](json::object& c) { c.erase("service_name"); }, {"service_name"}},
        {"wrong type", [](json::object& c) { c["listen_port"] = "8443"; }, {"listen_port"}},
        {"host map with a missing key file",
         [&](json::object& c) {
             // missing.pem is never written.
             c["jwt_public_key_file"] = json::object{{"https://tenant", dir.file("missing.pem")}};
         },
         {"jwt_public_key_file[\"https://tenant\"]", dir.file("missing.pem")}},
        {"host map with a file that is no key",
         [&](json::object& c) {
             // The "*" entry is valid, so the error must name the exact map key that points at the
             // file that is not a key.
             c["jwt_public_key_file"] =
                 json::object{{"*", dir.file("pub.pem")}, {"https://b", dir.file("notakey.pem")}};
         },
         {"jwt_public_key_file[\"https://b\"]", dir.file("notakey.pem")}},
        {"missing worker program",
         [&](json::object& c) {
             c["kws_workers"] = json::object{{"cobol", worker_entry({dir.file("no-such-worker")})}};
         },
         {"kws_workers.cobol.pooled_cmd", dir.file("no-such-worker")}},
        {"worker program not executable",
         [&](json::object& c) {
             c["kws_workers"] = json::object{{"cobol", worker_entry({dir.file("resources.json")})}};
         },
         {"kws_workers.cobol.pooled_cmd", dir.file("resources.json")}},
        {"unreadable certificate",
         [&](json::object& c) { c["path_ssl_crt"] = secret_crt; },
         {"path_ssl_crt", secret_crt},
         true},
        {"certificate that is no certificate",
         [&](json::object& c) { c["path_ssl_crt"] = dir.file("notakey.pem"); },
         {"path_ssl_crt", dir.file("notakey.pem")}},
        {"resource database that is not JSON",
         [&](json::object& c) { c["resources_db"] = dir.file("broken-resources.json"); },
         {"resources_db", dir.file("broken-resources.json")}},
        {"no request threads", [](json::object& c) { c.erase("server_threads"); }, {"server_threads"}},
        {"bad metrics address",
         [](json::object& c) { c["metrics_listen"] = "127.0.0.1"; },
         {"metrics_listen"}},
    };
    // Each case starts from a fresh baseline, so only its own edit is at fault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::getuid() != 0) continue;
        json::object cfg = good();
        // The public key extracted into pub.pem replaces the certificate, so the baseline itself
        // passes the key check.
        cfg["jwt_public_key_file"] = json::object{{"https://tenant", dir.file("pub.pem")}};
        c.edit(cfg);
        // The file is written with 4-space indentation and made world-readable, so the check can
        // read it even when it runs as user 65534.
        std::string path = dir.write("config.json", to_json(cfg, 4));
        ::chmod(path.c_str(), 0644);
        std::string out;
        EXPECT_EQ(check_config(dir, path, out), 1) << out;
        for (const auto& n : c.named) EXPECT_NE(out.find(n), std::string::npos) << n << "\n" << out;
    }

    // A good configuration passes while its port is taken (the check binds nothing) and without
    // starting its worker.
    HeldPort held(port);
    ASSERT_TRUE(held.ok);
    json::object cfg = good();
    cfg["jwt_public_key_file"] = json::object{{"https://tenant", dir.file("pub.pem")}};
    std::string path = dir.write("config.json", to_json(cfg, 4));
    ::chmod(path.c_str(), 0644);
    std::string out;
    // The check succeeds with exit 0 even while HeldPort occupies the port, so it does not bind
    // the port.
    EXPECT_EQ(check_config(dir, path, out), 0) << out;
    EXPECT_NE(out.find("is valid"), std::string::npos) << out;
    // The marker absent means the worker script was never executed.
    EXPECT_FALSE(std::filesystem::exists(dir.file("started")));
}

// The demo layout's configuration must pass the check as well, with its port held by another
// socket.
TEST(CheckConfig, TheDemoConfigurationPasses) {
    TempDir dir(true);
    int port = free_port();
    std::string demo = dir.file("demo");
    ::setenv("DEMO_DIR", demo.c_str(), 1);
    ::setenv("KWS_DEMO_PORT", std::to_string(port).c_str(), 1);
    ::setenv("KWS_BIN_DIR", (binary_dir() + "/bin").c_str(), 1);
    ASSERT_EQ(
        run_command({std::string(KWS_SOURCE_DIR) + "/scripts/demo", "--layout-only"}, dir.file("demo.out")),
        0)
        << slurp(dir.file("demo.out"));
    // Without root the demo folder belongs to the caller; opening it up lets the check read it.
    if (::getuid() != 0) run_command({"chmod", "-R", "a+rwX", demo});
    HeldPort held(port);
    ASSERT_TRUE(held.ok);
    std::string out;
    EXPECT_EQ(check_config(dir, demo + "/etc/config.json", out), 0) << out;
}

TEST(CommandLine, HelpAndVersion) {
    TempDir dir(true);
    // Both help spellings exit 0 and mention --check-config.
    for (const char* opt : {"--help", "-h"}) {
        EXPECT_EQ(run_command({binary_dir() + "/bin/korvelWS", opt}, dir.file("out")), 0);
        EXPECT_NE(slurp(dir.file("out")).find("--check-config"), std::string::npos);
    }
    for (const char* opt : {"--version", "-V"}) {
        EXPECT_EQ(run_command({binary_dir() + "/bin/korvelWS", opt}, dir.file("out")), 0);
        std::string v = slurp(dir.file("out"));
        // --version must name the program and each library.
        for (const char* lib :
             {"korvelWS 2023.02", "Boost 1.81", "OpenSSL 3", "libzmq 4.3", "libcurl", "prometheus-cpp"})
            EXPECT_NE(v.find(lib), std::string::npos) << lib << "\n" << v;
    }
    // An unknown option exits 2 and the output names it.
    EXPECT_EQ(run_command({binary_dir() + "/bin/korvelWS", "--frobnicate"}, dir.file("out")), 2);
    EXPECT_NE(slurp(dir.file("out")).find("--frobnicate"), std::string::npos);
}

// The service manager's end of the notify protocol: a datagram socket in the test's folder.
class NotifySocket {
  public:
    // Binds a Unix datagram socket at the path for the server to send its notify messages to.
    // Binding failures throw. The socket file is opened to all users so a server running as
    // another user can send to it.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("bind notify");
        ::chmod(path.c_str(), 0777);
    }
    ~NotifySocket() { ::close(fd_); }
    /// The next datagram, or "" after `seconds`.
    std::string next(double seconds) {
        pollfd p{fd_, POLLIN, 0};
        // A time-out or poll error returns an empty string.
        if (::poll(&p, 1, static_cast<int>(seconds * 1000)) != 1) return {};
        // One datagram per call; recv truncates any datagram longer than 4096 bytes.
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_;
};

// True only when some line equals the text exactly, so "READY=1" does not match a longer line.
bool has_line(const std::string& msg, const std::string& line) {
    std::istringstream in(msg);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

// Acts as the service manager. It expects READY=1 once the port accepts, then RELOADING=1 with a
// monotonic time stamp and READY=1 around a configuration reload, and STOPPING=1 on SIGTERM,
// followed by exit 0.
TEST(Readiness, ReadyOnceListeningReloadingAroundAReloadStoppingOnSigterm) {
    TempDir dir(true);
    NotifySocket notify(dir.file("notify.sock"));
    int port = free_port();
    json::object cfg = minimal_config(dir.path(), port);
    // Enables automatic reloading, so a newer configuration file triggers the reload
    // notifications.
    cfg["config_autoreload"] = 1;
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    ::setenv("KWS_TEST_POST_INIT_DELAY", "0", 1);
    // The server inherits NOTIFY_SOCKET and the delay of 0 at spawn. Unsetting both right after
    // keeps them away from processes started later by the test.
    KorvelProcess server(dir, cfg);
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("KWS_TEST_POST_INIT_DELAY");

    std::string msg = notify.next(30);
    ASSERT_TRUE(has_line(msg, "READY=1")) << msg << server.output();
    // By the time READY=1 arrives, the port already accepts connections.
    EXPECT_TRUE(port_accepts(port));
    EXPECT_NE(server.output().find("korvelWS up and running!"), std::string::npos);

    // A changed file, as an editor leaves it: a later modification time.
    std::string path = dir.file("config.json");
    cfg["kws_debug"] = true;
    dir.write("config.json", to_json(cfg, 4));
    timeval later[2];
    ::gettimeofday(&later[0], nullptr);
    // Access and modification times are both moved 5 s past now, so the file's modification time
    // is surely later than the one the server saw at start.
    later[0].tv_sec += 5;
    later[1] = later[0];
    ::utimes(path.c_str(), later);
    msg = notify.next(30);
    // The reload is announced with RELOADING=1 and a MONOTONIC_USEC line, then READY=1 again once
    // it is done.
    EXPECT_TRUE(has_line(msg, "RELOADING=1")) << msg;
    EXPECT_NE(msg.find("MONOTONIC_USEC="), std::string::npos) << msg;
    msg = notify.next(30);
    EXPECT_TRUE(has_line(msg, "READY=1")) << msg;

    ::kill(server.pid(), SIGTERM);
    msg = notify.next(30);
    EXPECT_TRUE(has_line(msg, "STOPPING=1")) << msg;
    EXPECT_EQ(server.wait_exit(), 0);
}

// One sample of the exposition: the value of the first line of family `name` that carries every
// label of `labels` ("k=\"v\"" texts); -1 when there is none.
double sample(const std::string& text, const std::string& name, const std::vector<std::string>& labels = {}) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The line must begin with the family name.
        if (line.rfind(name, 0) != 0) continue;
        std::string rest = line.substr(name.size());
        // The next character must open labels or be the space before the value, so that a longer
        // family sharing the prefix is skipped. For example, name_total does not match name.
        if (rest.empty() || (rest[0] != '{' && rest[0] != ' ')) continue;
        bool all = true;
        for (const auto& l : labels)
            all = all && rest.find(l) != std::string::npos && rest.find(l) < rest.find('}');
        if (!all) continue;
        // The value follows the last space. For example, pool_workers{lang="cobol",state="idle"} 2
        // yields 2.
        return std::strtod(rest.substr(rest.rfind(' ') + 1).c_str(), nullptr);
    }
    return -1;
}

// Drives the server through echo, slow, time-out and batch calls while scraping the metrics port
// with curl. It checks counters and gauges against the calls made, then runs promtool on the last
// scrape when it is installed.
TEST(Metrics, MoveWithTheLoadAndPassPromtool) {
    TempDir dir(true);
    int port = free_port(), mport = free_port();
    std::string env = dir.path() + "/env/prod";
    // Starts from an echo service and lets each key of extra override a default.
    auto svc = [&](const std::string& name, json::object extra) {
        json::object d{{"program", "echo"},
                       {"encoding", "utf-8"},
                       {"lang", "cobol"},
                       {"wait", true},
                       {"content-type", "application/json"},
                       {"worker-timeout", 10}};
        for (auto& kv : extra) d[kv.key()] = kv.value();
        dir.write("env/prod/" + name + ".json", to_json(d));
    };
    svc("echo", {});
    svc("slow", {{"program", "sleep:1.5"}});
    // stuck sleeps 30 s under a 0.2 s limit, producing the single pooled time-out counted below.
    svc("stuck", {{"program", "sleep:30"}, {"worker-timeout", 0.2}});
    // This service does not wait, which makes it a batch.
    svc("batch", {{"wait", false}});
    dir.write("resources.json",
              to_json(json::parse(R"({"tid:https://tenant": {"env:prod": {"start:*": {"urn:fsamb1":
                  {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                  env + R"("}}}, "start:s1": {}}}})")));
    json::object cfg = minimal_config(dir.path(), port);
    cfg["resources_db"] = dir.file("resources.json");
    cfg["batch_latency"] = 0;
    // The metrics address takes the form host:port; a bare host fails the configuration check
    // above.
    cfg["metrics_listen"] = "127.0.0.1:" + std::to_string(mport);
    cfg["kws_workers"] =
        json::object{{"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, true, 2)}};
    cfg["devel_session"] = json::parse(R"({"iss": "https://tenant", "aud": "urn:palvows",
        "ses": {"tenantid": "t1", "userid": 7, "azieid": 1, "sessuuid": "s-1"}})");
    ::setenv("KWS_TEST_POST_INIT_DELAY", "0", 1);
    KorvelProcess server(dir, cfg);
    ::unsetenv("KWS_TEST_POST_INIT_DELAY");
    ASSERT_TRUE(server.wait_ready()) << server.output();

    // Fetches /metrics with curl through the scrape file, and returns the file's text.
    auto scrape = [&] {
        run_command({"curl", "-sf", "http://127.0.0.1:" + std::to_string(mport) + "/metrics"},
                    dir.file("scrape"));
        return slurp(dir.file("scrape"));
    };
    std::string before = scrape();
    ASSERT_NE(before.find("korvelws_pool_workers"), std::string::npos) << before;
    EXPECT_EQ(sample(before, "korvelws_pool_workers", {"lang=\"cobol\"", "state=\"idle\""}), 2) << before;

    TlsClient c(port);
    for (int i = 0; i < 5; ++i) {
        auto r = c.post("/www/palvows/prod/s1/echo", "{}");
        ASSERT_EQ(r.status, 200) << r.body << server.output();
    }
    // Two slow calls hold both workers while the scrape looks.
    std::vector<std::thread> slow;
    // Each thread opens its own client with a 30 s limit, so the two 1.5 s calls overlap.
    for (int i = 0; i < 2; ++i)
        slow.emplace_back([port] {
            TlsClient s(port, 30);
            s.post("/www/palvows/prod/s1/slow", "{}");
        });
    std::string busy;
    EXPECT_TRUE(wait_until(
        [&] {
            busy = scrape();
            // The wait succeeds once a scrape shows both workers busy.
            return sample(busy, "korvelws_pool_workers", {"lang=\"cobol\"", "state=\"busy\""}) == 2;
        },
        20))
        << busy;
    for (auto& t : slow) t.join();
    // The stuck call times out as a 408.
    EXPECT_EQ(c.post("/www/palvows/prod/s1/stuck", "{}").status, 408);
    auto r = c.post("/www/palvows/prod/s1/batch", "{}");
    ASSERT_EQ(r.status, 200) << r.body;

    std::string after;
    EXPECT_TRUE(wait_until(
        [&] {
            after = scrape();
            // Batches finish asynchronously, so the test waits up to 30 s for at least one to be
            // counted as finished.
            return sample(after, "korvelws_batches", {"state=\"finished\""}) >= 1;
        },
        30))
        << after;
    // At least 8 answers of 200: 5 echo, 2 slow and 1 batch submission.
    EXPECT_GE(sample(after, "korvelws_http_requests_total", {"path_group=\"palvows\"", "code=\"200\""}), 8)
        << after;
    // Exactly one 408, from stuck.
    EXPECT_EQ(sample(after, "korvelws_http_requests_total", {"path_group=\"palvows\"", "code=\"408\""}), 1)
        << after;
    // That time-out is counted in the pooled class.
    EXPECT_EQ(sample(after, "korvelws_worker_timeouts_total", {"lang=\"cobol\"", "class=\"pooled\""}), 1)
        << after;
    // The batch ran in a worker started in the batch class.
    EXPECT_GE(sample(after, "korvelws_worker_starts_total", {"lang=\"cobol\"", "class=\"batch\""}), 1)
        << after;
    // At least 9 request durations: the 8 answers of 200 plus the 408.
    EXPECT_GE(sample(after, "korvelws_http_request_duration_seconds_count", {"path_group=\"palvows\""}), 9)
        << after;
    // At least 8 pool waits: 5 echo, 2 slow and stuck.
    EXPECT_GE(sample(after, "korvelws_pool_wait_seconds_count", {"lang=\"cobol\""}), 8) << after;
    // The client c is still connected, so at least one connection stays open.
    EXPECT_GE(sample(after, "korvelws_open_connections", {"protocol=\"http\""}), 1) << after;

    // promtool is optional, and without it the test is skipped after the metric checks above have
    // already run.
    if (run_command({"sh", "-c", "command -v promtool"}) != 0) {
        GTEST_SKIP() << "promtool (Debian's prometheus package, scripts/install-deps) is not installed";
    }
    // promtool reads the file of the last scrape, the same text the checks used.
    int rc =
        run_command({"sh", "-c", "promtool check metrics < " + dir.file("scrape")}, dir.file("promtool.out"));
    EXPECT_EQ(rc, 0) << slurp(dir.file("promtool.out")) << after;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace korvel
