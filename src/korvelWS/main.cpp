// The program entry: the informational options, the configuration check, then (refusing the
// superuser) builds the server object and serves.

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <zmq.h>

#include <boost/version.hpp>
#include <cstdio>
#include <exception>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "korvelWS/config_check.hpp"
#include "korvelWS/routes.hpp"
#include "libconfig/config_keys.hpp"
#include "libkorvel/korvel_server.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: korvelWS [-c FILE] [-t]\n"
    "\n"
    "Serves the HTTPS/WebSocket application server of this node.\n"
    "\n"
    "  -c, --config FILE    the configuration file (default: etc/config.json beside the\n"
    "                       program's bin folder)\n"
    "  -t, --check-config   load and check the configuration as a start would (keys, per-host\n"
    "                       maps, resource databases, key files, TLS certificate and key,\n"
    "                       worker programs); print each fault and exit 1, or exit 0. Binds no\n"
    "                       port and starts no worker\n"
    "  -h, --help           this text\n"
    "  -V, --version        the program's version and the versions of its libraries\n"
    "\n"
    "SIGTERM, SIGINT and SIGHUP shut the server down in order; SIGUSR1 reopens its log file.\n";

void print_version() {
    int zmaj = 0, zmin = 0, zpatch = 0;
    ::zmq_version(&zmaj, &zmin, &zpatch);
    std::printf("korvelWS %s (%lld)\n", KWS_PROJECT_VERSION, static_cast<long long>(korvel::VERSION));
    std::printf("  Boost %d.%d.%d\n", BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
                BOOST_VERSION % 100);
    std::printf("  %s\n", ::OpenSSL_version(OPENSSL_VERSION));
    std::printf("  libzmq %d.%d.%d\n", zmaj, zmin, zpatch);
    std::printf("  libcurl %s\n", ::curl_version_info(CURLVERSION_NOW)->version);
    std::printf("  pugixml %d.%d\n", PUGIXML_VERSION / 1000, PUGIXML_VERSION % 1000 / 10);
    std::printf("  prometheus-cpp %s\n", KWS_PROMETHEUS_CPP_VERSION);
}

bool has(const std::vector<std::string>& args, const char* shortopt, const char* longopt) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The value of -c is a file name, never an option.
        if (args[i] == "-c" || args[i] == "--config") {
            ++i;
            continue;
        }
        if (args[i] == shortopt || args[i] == longopt) return true;
    }
    return false;
}

// Anything that is neither an option we know nor the value of -c.
std::string unknown_argument(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-c" || a == "--config") {
            ++i;
            continue;
        }
        if (a != "-t" && a != "--check-config" && a != "-h" && a != "--help" && a != "-V" && a != "--version")
            return a;
    }
    return {};
}

int check_config(const std::vector<std::string>& args) {
    std::string file;
    std::vector<std::string> faults = korvel::check_configuration(args, file);
    if (faults.empty()) {
        std::printf("korvelWS: configuration '%s' is valid\n", file.c_str());
        return 0;
    }
    std::fprintf(stderr, "korvelWS: configuration%s%s%s has %zu fault%s:\n", file.empty() ? "" : " '",
                 file.c_str(), file.empty() ? "" : "'", faults.size(), faults.size() == 1 ? "" : "s");
    for (const auto& f : faults) std::fprintf(stderr, "  %s\n", f.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (has(args, "-h", "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (has(args, "-V", "--version")) {
        print_version();
        return 0;
    }
    if (std::string bad = unknown_argument(args); !bad.empty()) {
        std::fprintf(stderr, "korvelWS: unknown argument '%s'\n%s", bad.c_str(), kUsage);
        return 2;
    }
    if (has(args, "-t", "--check-config")) return check_config(args);

    if (::getuid() == 0) {
        std::fprintf(stderr, "korvelWS non può essere eseguito come utente root\n");
        return 1;
    }
    std::printf("Starting korvelWS ver. %lld\n", static_cast<long long>(korvel::VERSION));
    std::fflush(stdout);

    std::unique_ptr<korvel::KorvelServer> server;
    try {
        server = std::make_unique<korvel::KorvelServer>(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        server->prepare_transport();
    } catch (...) {
        try {
            server->log({"Exception in main:"}, {.dotrace = true});
        } catch (...) {
        }
        server->shutdown(1);
    }
    server->run_server(korvel::register_routes);
}
