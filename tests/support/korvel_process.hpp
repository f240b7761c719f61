#pragma once
// Starts build/bin/korvelWS for end-to-end tests: a throw-away certificate, a configuration
// written from a JSON object, a free port, and the server run as an unprivileged user (the
// server refuses the superuser, and tests run as root). Stops it with SIGTERM by a scope guard.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libcommon/json_text.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace korvel::testing {

#ifndef KWS_BINARY_DIR
#error "KWS_BINARY_DIR must name the build folder"
#endif

inline std::string binary_dir() { return KWS_BINARY_DIR; }

/// A port that was free a moment ago.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

/// Runs a command to completion; returns its exit status (or -1).
inline int run_command(const std::vector<std::string>& argv, const std::string& out_file = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Makes a self-signed certificate and key in `dir` (crt.pem, key.pem), readable by everyone.
inline void make_certificate(const std::string& dir) {
    int rc =
        run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem",
                     "-out", dir + "/crt.pem", "-days", "2", "-subj", "/CN=127.0.0.1"});
    if (rc != 0) throw std::runtime_error("openssl req failed");
    ::chmod((dir + "/key.pem").c_str(), 0644);
    ::chmod((dir + "/crt.pem").c_str(), 0644);
}

/// Polls `cond` every 20 ms until it holds or `seconds` pass.
template <class F>
bool wait_until(F cond, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class KorvelProcess {
  public:
    /// `dir` must be open to every user (TempDir(true)); the certificate is made there once. The
    /// server runs in `workdir` (created when missing), by default in `dir`.
    KorvelProcess(const TempDir& dir, boost::json::object config, bool as_nobody = true,
                  std::string workdir = {})
        : dir_(dir), workdir_(workdir.empty() ? dir.path() : std::move(workdir)) {
        std::filesystem::create_directories(workdir_);
        if (!std::filesystem::exists(dir.file("crt.pem"))) make_certificate(dir.path());
        port_ = static_cast<int>(config["listen_port"].as_int64());
        config_path_ = dir.write("config.json", to_json(config, 4));
        ::chmod(config_path_.c_str(), 0666);
        start(as_nobody);
    }
    /// Starts the server on a configuration file laid out elsewhere (listening on `port`).
    KorvelProcess(const TempDir& dir, const std::string& config_path, int port)
        : dir_(dir), workdir_(dir.path()) {
        port_ = port;
        config_path_ = config_path;
        start(true);
    }

  private:
    void start(bool as_nobody) {
        const TempDir& dir = dir_;
        out_path_ = dir.file("server.out");
        std::vector<std::string> argv;
        if (as_nobody && ::getuid() == 0)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(binary_dir() + "/bin/korvelWS");
        argv.push_back("-c");
        argv.push_back(config_path_);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, workdir_.c_str());
        int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start korvelWS");
    }

  public:
    ~KorvelProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    KorvelProcess(const KorvelProcess&) = delete;
    KorvelProcess& operator=(const KorvelProcess&) = delete;

    /// Waits for "korvelWS up and running!" on the output; false when the process ended first.
    bool wait_ready(double seconds = 20) {
        return wait_until(
                   [&] { return output().find("korvelWS up and running!") != std::string::npos || exited(); },
                   seconds) &&
               !exited();
    }
    std::string output() const { return slurp(out_path_); }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    /// Whether the process has ended (reaps it and keeps its status).
    bool exited() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = -1;
            return true;
        }
        return false;
    }
    /// Sends `sig` and waits up to `seconds` for the exit; returns the exit status or -1.
    int stop(int sig = SIGTERM, double seconds = 20) {
        if (pid_ > 0) ::kill(pid_, sig);
        return wait_exit(seconds);
    }
    int wait_exit(double seconds = 20) {
        wait_until([&] { return exited(); }, seconds);
        if (pid_ > 0) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

  private:
    const TempDir& dir_;
    std::string workdir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int status_ = 0;
    std::string config_path_;
    std::string out_path_;
};

}  // namespace korvel::testing
