#pragma once
// Runs tests/support/https_stub.py with a certificate signed by a throw-away test CA. Callers
// point SSL_CERT_FILE at ca_file() so that the server under test verifies the stub for real.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "libcommon/json_text.hpp"
#include "support/korvel_process.hpp"
#include "support/temp_dir.hpp"

#ifndef KWS_SOURCE_DIR
#error "KWS_SOURCE_DIR must name the source folder"
#endif

namespace korvel::testing {

class HttpsStub {
  public:
    explicit HttpsStub(const TempDir& dir) : dir_(dir) {
        std::string d = dir.path();
        auto run = [](const std::vector<std::string>& argv) {
            if (run_command(argv) != 0) throw std::runtime_error("openssl failed: " + argv[1]);
        };
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
             d + "/ca.pem", "-days", "2", "-subj", "/CN=kws-test-ca"});
        run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/stub.key", "-out",
             d + "/stub.csr", "-subj", "/CN=127.0.0.1"});
        dir.write("stub.ext", "subjectAltName=IP:127.0.0.1\n");
        run({"openssl", "x509", "-req", "-in", d + "/stub.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
             "-CAcreateserial", "-out", d + "/stub.pem", "-days", "2", "-extfile", d + "/stub.ext"});
        ::chmod((d + "/ca.pem").c_str(), 0644);
        set_routes(boost::json::object{});
        std::vector<std::string> argv = {
            "python3",       std::string(KWS_SOURCE_DIR) + "/tests/support/https_stub.py",
            d + "/stub.pem", d + "/stub.key",
            routes_file(),   log_file(),
            d + "/stub.port"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start the HTTPS stub");
        if (!wait_until([&] { return std::filesystem::exists(d + "/stub.port"); }, 20))
            throw std::runtime_error("the HTTPS stub did not start");
        port_ = std::stoi(slurp(d + "/stub.port"));
    }
    ~HttpsStub() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string ca_file() const { return dir_.file("ca.pem"); }
    std::string routes_file() const { return dir_.file("stub-routes.json"); }
    std::string log_file() const { return dir_.file("stub-requests.log"); }

    void set_routes(const boost::json::object& routes) const {
        std::string tmp = routes_file() + ".tmp";
        std::ofstream(tmp) << to_json(routes);
        std::filesystem::rename(tmp, routes_file());
    }

    /// Every request received so far, oldest first.
    std::vector<boost::json::object> requests() const {
        std::vector<boost::json::object> out;
        std::ifstream in(log_file());
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
        return out;
    }
    void clear_requests() const { std::ofstream(log_file(), std::ios::trunc); }

  private:
    const TempDir& dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace korvel::testing
