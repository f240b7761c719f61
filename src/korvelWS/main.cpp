// The program entry: refuses the superuser, builds the server object and serves.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "korvelWS/routes.hpp"
#include "libconfig/config_keys.hpp"
#include "libkorvel/korvel_server.hpp"

int main(int argc, char** argv) {
    if (::getuid() == 0) {
        std::fprintf(stderr, "korvelWS non può essere eseguito come utente root\n");
        return 1;
    }
    std::printf("Starting korvelWS ver. %lld\n", static_cast<long long>(korvel::VERSION));
    std::fflush(stdout);

    std::vector<std::string> args(argv + 1, argv + argc);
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
