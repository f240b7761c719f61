#pragma once
// Builds the COBOL service programs of tests/support/cobol into a modules folder, with cobc and
// the copybook shipped with the worker, as an installation builds its own.

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace korvel::testing {

#ifndef KWS_SOURCE_DIR
#error "KWS_SOURCE_DIR must name the source folder"
#endif

inline std::string cobol_source(const std::string& name) {
    return std::string(KWS_SOURCE_DIR) + "/tests/support/cobol/" + name + ".cob";
}

/// Compiles each program NAME into `modules`/NAME.so (with -debug, as the worker's README asks),
/// all at once; throws when one does not compile.
inline void build_cobol_modules(const std::string& modules, const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, pid_t>> running;
    for (const auto& name : names) {
        std::vector<std::string> argv = {"cobc",
                                         "-m",
                                         "-debug",
                                         "-I",
                                         std::string(KWS_SOURCE_DIR) + "/workers/cobol",
                                         "-o",
                                         modules + "/" + name + ".so",
                                         cobol_source(name)};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "cobc", nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot run cobc");
        running.emplace_back(name, pid);
    }
    std::string failed;
    for (auto& [name, pid] : running) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed += " " + name;
    }
    if (!failed.empty()) throw std::runtime_error("cobc failed for" + failed);
}

/// The number of the first line of program NAME's source that holds `text`, or 0.
inline int cobol_line_of(const std::string& name, const std::string& text) {
    std::ifstream in(cobol_source(name));
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return 0;
}

}  // namespace korvel::testing
