#pragma once
// A real PostgreSQL server for the tests: initdb and pg_ctl in a temporary folder, run as the
// unprivileged user 65534 (tests run as root, and PostgreSQL refuses root), reachable only
// through a Unix socket in that folder. One server per test binary (`shared_postgres()`), made
// on first use and stopped at exit; each test takes a fresh schema of its own.

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvel::testing {

class PostgresServer {
  public:
    PostgresServer() : dir_(true) {
        bin_ = find_bin();
        ::chown(dir_.path().c_str(), 65534, 65534);
        data_ = dir_.file("data");
        run_as_server(q(bin_ + "/initdb") + " -D " + q(data_) + " -A trust -U kws -E UTF8 --no-sync > " +
                      q(dir_.file("initdb.log")) + " 2>&1");
        start();
    }
    ~PostgresServer() {
        try {
            stop("immediate");
        } catch (...) {
        }
    }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    /// Starts the stopped server and waits until it takes connections.
    void start() {
        // No fsync: a test's database is thrown away; enough connections for several nodes.
        run_as_server(q(bin_ + "/pg_ctl") + " -D " + q(data_) + " -l " + q(dir_.file("server.log")) +
                      " -w -t 60 -o " +
                      q("-k " + dir_.path() + " -c listen_addresses='' -F -c max_connections=300") +
                      " start > /dev/null");
    }
    /// Stops the server (`mode`: "fast", "immediate", "smart").
    void stop(const std::string& mode = "fast") {
        run_as_server(q(bin_ + "/pg_ctl") + " -D " + q(data_) + " -m " + mode + " -w -t 60 stop > /dev/null");
    }

    /// The connection string of the database, with `schema` first in the search path.
    std::string dsn(const std::string& schema = "public") const {
        return "host=" + dir_.path() + " user=kws dbname=postgres options='-c search_path=" + schema + "'";
    }
    /// Runs SQL with psql; throws when it fails.
    void sql(const std::string& statements) const {
        run(q(bin_ + "/psql") + " -X -q -v ON_ERROR_STOP=1 -h " + q(dir_.path()) + " -U kws -d postgres -c " +
            q(statements) + " > /dev/null");
    }
    /// A new empty schema.
    std::string fresh_schema() {
        static std::atomic<int> n{0};
        std::string schema = "t" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        sql("CREATE SCHEMA " + schema);
        return schema;
    }
    /// A new empty schema, and the connection string that uses it.
    std::string fresh_dsn() { return dsn(fresh_schema()); }
    /// The rows of a query, one line each, columns joined by '|'; throws when it fails.
    std::vector<std::string> rows(const std::string& query) const {
        TempDir out;
        run(q(bin_ + "/psql") + " -X -q -A -t -v ON_ERROR_STOP=1 -h " + q(dir_.path()) +
            " -U kws -d postgres -c " + q(query) + " > " + q(out.file("rows")));
        std::vector<std::string> lines;
        std::ifstream in(out.file("rows"));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) lines.push_back(l);
        return lines;
    }
    const std::string& folder() const { return dir_.path(); }

  private:
    static std::string q(const std::string& s) {
        std::string out = "'";
        for (char c : s) {
            if (c == '\'')
                out += "'\\''";
            else
                out += c;
        }
        return out + "'";
    }
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    static void run_as_server(const std::string& command) {
        run("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c " + q("cd / && " + command));
    }
    static std::string find_bin() {
        glob_t g{};
        std::string found;
        if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
            found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
        ::globfree(&g);
        if (found.empty()) throw std::runtime_error("PostgreSQL is not installed (scripts/install-deps)");
        return found;
    }

    TempDir dir_;
    std::string bin_;
    std::string data_;
};

/// The server of this test binary, started on first use.
inline PostgresServer& shared_postgres() {
    static PostgresServer server;
    return server;
}

}  // namespace korvel::testing
