#pragma once
// CtreeCheck: the c-tree connection test of one tenant environment, run by the change watcher
// through the test program installed with the server, on a pooled worker like any call.
// Owns: the time of its last rate-limited error line. Threads: the change watcher's only.
// Locks: none of its own; it waits on the pool for a free worker like any caller.

#include <boost/json/object.hpp>
#include <string>

namespace korvel {

class KorvelServer;
struct ConfigData;

class CtreeCheck {
  public:
    explicit CtreeCheck(KorvelServer& server) : server_(server) {}
    CtreeCheck(const CtreeCheck&) = delete;
    CtreeCheck& operator=(const CtreeCheck&) = delete;

    /// Runs the test program with the resolved "urn:fsamb1" resource of one environment. True
    /// when the program reports that the connection failed; false when it passed or when no
    /// verdict was reached. Never throws: its own failures are logged, the errors of the program's
    /// answer at most once per 600 s.
    bool server_test_ctree(const boost::json::object& fsamb1);

    /// The fixed session the test runs under.
    static boost::json::object test_session();
    /// The environment of one test: the "variables" of the "cobol" worker, the resolved resource
    /// laid over them, then the test's own four variables, with a new random file name. Throws
    /// KeyError when there is no "cobol" worker or the resource has no `PG_AMBIENTE_DIR`.
    static boost::json::object test_environment(const ConfigData& cfg, const boost::json::object& fsamb1);
    /// The test descriptor: "../obj/KWSTEST.json" from the working folder, absolute.
    static std::string descriptor_path();

  private:
    /// Whether a rate-limited line may be written now; if so, its time is taken.
    bool may_log_limited();

    KorvelServer& server_;
    double kwstest_last_log_ = 0;  // seconds since the epoch of the last rate-limited line
};

}  // namespace korvel
