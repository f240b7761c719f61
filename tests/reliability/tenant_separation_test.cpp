// Two tenants told apart by the host they call (use_domain_tid), each with its own service folder
// and resource environment, call the same service in strict alternation through a pool of one
// worker, so that every call follows one of the other tenant on the same process. No answer
// carries anything of the other tenant's environment. Once for each kind of worker: the test
// worker (the environment the server hands over), the CGI worker (the environment a program
// really runs with) and the COBOL worker (variables laid over its own process and taken back).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "reliability/reliability_server.hpp"
#ifdef KWS_WITH_COBOL
#include "support/cobol_modules.hpp"
#endif

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

struct WorkerKind {
    std::string name;
    std::string lang;
    std::string program;
};

void PrintTo(const WorkerKind& kind, std::ostream* os) { *os << kind.name; }

class TenantSeparation : public ::testing::TestWithParam<WorkerKind> {};

struct Tenant {
    std::string host;
    std::string folder;
    std::vector<std::string> marks;  // every value of its environment that no other may see
};

// A service call for the tenant of `host`, on a connection that stays open.
RawResponse call(TlsClient& c, const std::string& host) {
    c.send("POST /www/palvows/prod/s1/who HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    return c.read_response();
}

TEST_P(TenantSeparation, AlternatingCallsNeverSeeTheOtherTenantsEnvironment) {
    const WorkerKind& kind = GetParam();
    ReliabilityServer srv;
    const std::string secret = uuid4();
    std::vector<Tenant> tenants;
    json::object db;
    for (const std::string name : {"alpha", "beta"}) {
        Tenant t{name + ".example", srv.dir.path() + "/" + name + "/prod", {}};
        std::string upper = name == "alpha" ? "ALPHA" : "BETA";
        json::object base{{"PATH_AMBIENTE", t.folder},
                          {"TENANT_NAME", "tenant-" + name},
                          {upper + "_SECRET", name + "-" + secret}};
        json::object start{{"START_OF", name + "-start-s1"}};
        t.marks = {t.folder, "tenant-" + name, name + "-" + secret, name + "-start-s1"};
        db["tid:https://" + t.host] = json::object{
            {"env:prod",
             json::object{
                 {"start:*", json::object{{"urn:fsamb1", json::object{{"cls", "env"}, {"data", base}}}}},
                 {"start:s1", json::object{{"urn:start", json::object{{"cls", "env"}, {"data", start}}}}}}}};
        // A program runs only from inside its tenant's folder.
        const std::string env_sh = srv.dir.write(name + "/prod/env.sh", "#!/bin/sh\nexec /usr/bin/env\n");
        ::chmod(env_sh.c_str(), 0755);
        srv.dir.write(name + "/prod/who.json", to_json(json::object{{"program", kind.program},
                                                                    {"lang", kind.lang},
                                                                    {"encoding", "utf-8"},
                                                                    {"wait", true},
                                                                    {"worker-timeout", 5},
                                                                    {"content-type", "application/json"}}));
        tenants.push_back(std::move(t));
    }
    srv.dir.write("resources.json", to_json(db));

    json::object worker;
    if (kind.name == "cgi") {
        std::string w = binary_dir() + "/bin/kws_cgi_worker";
        worker = worker_entry({w}, {w, "--batch"}, true, 1);
    } else if (kind.name == "cobol") {
#ifdef KWS_WITH_COBOL
        std::string modules = srv.dir.path() + "/modules";
        std::filesystem::create_directories(modules);
        build_cobol_modules(modules, {"TENANTSVC"});
        ::chmod(modules.c_str(), 0755);
        std::string w = binary_dir() + "/bin/kws_cobol_worker";
        worker = worker_entry({w, "--modules", modules}, {w, "--batch", "--modules", modules}, true, 1);
#endif
    } else {
        std::string w = binary_dir() + "/bin/kws_test_worker";
        worker = worker_entry({w}, {}, true, 1);
    }
    srv.setup.config = {{"use_domain_tid", true}, {"kws_workers", json::object{{kind.lang, worker}}}};
    std::string why;
    ASSERT_TRUE(srv.start(why)) << why;

    TlsClient a(srv.port), b(srv.port);
    TlsClient* client[] = {&a, &b};
    constexpr int kCalls = 1000;
    for (int i = 0; i < kCalls; ++i) {
        const Tenant& own = tenants[i % 2];
        const Tenant& other = tenants[1 - i % 2];
        auto r = call(*client[i % 2], own.host);
        ASSERT_EQ(r.status, 200) << "call " << i << " of " << own.host << ": " << r.body;
        for (const auto& mark : own.marks) {
            if (kind.name == "cobol" && mark == own.folder) continue;  // the COBOL program does not report it
            ASSERT_NE(r.body.find(mark), std::string::npos)
                << "call " << i << " lacks " << mark << ": " << r.body;
        }
        for (const auto& mark : other.marks)
            ASSERT_EQ(r.body.find(mark), std::string::npos)
                << "call " << i << " of " << own.host << " sees " << mark << ": " << r.body;
    }
    EXPECT_EQ(srv.server->stop(), 0);
}

std::vector<WorkerKind> worker_kinds() {
    std::vector<WorkerKind> kinds = {{"test", "cobol", "echo"}, {"cgi", "shell", "env.sh"}};
#ifdef KWS_WITH_COBOL
    kinds.push_back({"cobol", "cobol", "TENANTSVC"});
#endif
    return kinds;
}

INSTANTIATE_TEST_SUITE_P(Workers, TenantSeparation, ::testing::ValuesIn(worker_kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
