// The caches whose keys a caller chooses stay at their bound: a few thousand requests with
// distinct large keys (descriptor paths through "..", Host headers with one valid bearer, Cookie
// headers) leave the server's resident memory about where it was. A guard against unbounded
// growth, not a speed figure: the bound is generous and the growth is printed.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "libcommon/json_text.hpp"
#include "libcommon/timed_cache.hpp"
#include "support/https_stub.hpp"
#include "support/jwt_signer.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

constexpr std::int64_t kBound = 100;      // cache_max_entries of the server
constexpr int kWarmUp = 150;              // requests per kind before the first reading: each cache full
constexpr int kMeasured = 700;            // requests per kind between the two readings
constexpr std::size_t kKeySize = 40000;   // bytes of each distinct key part
constexpr long kMaxGrowthKb = 16 * 1024;  // unbounded, each kind alone would add about 27 MB

long vm_rss_kb(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// A key part of its own for request `i`, of kKeySize bytes, made of characters that every one of
// the three places accepts.
std::string distinct(int i) {
    std::string s = "k" + std::to_string(i) + "-";
    s.resize(kKeySize, 'x');
    return s;
}

TEST(CacheMemory, DistinctCallerKeysDoNotGrowTheServer) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: resident size says nothing here";
#endif
    TempDir dir(true);
    HttpsStub portal(dir);
    ::setenv("SSL_CERT_FILE", portal.ca_file().c_str(), 1);
    JwtSigner signer;
    double now = now_seconds();
    json::object session{{"iss", "https://tenant"},
                         {"aud", "urn:palvows"},
                         {"iat", static_cast<std::int64_t>(now)},
                         {"exp", static_cast<std::int64_t>(now + 3600)},
                         {"ses", json::object{{"tenantid", "t1"}, {"userid", 7}}}};
    // The portal accepts every cookie.
    portal.set_routes(
        json::object{{"/portal", json::object{{"default", json::object{{"body", to_json(session)}}}}}});
    std::string bearer = "Bearer " + signer.sign(session);

    std::string amb = dir.path() + "/env/prod";
    dir.write("env/prod/echo.json",
              to_json(json::object{
                  {"program", "reply:{}"}, {"encoding", "utf-8"}, {"lang", "cobol"}, {"wait", true}}));
    json::object tenant{
        {"env:prod",
         json::object{
             {"start:*",
              json::object{{"urn:fsamb1",
                            json::object{{"cls", "env"}, {"data", json::object{{"PATH_AMBIENTE", amb}}}}}}},
             {"start:s1", json::object{}}}}};
    dir.write("resources.json", to_json(json::object{{"tid:https://tenant", tenant}}));

    int port = free_port();
    json::object cfg = minimal_config(dir.path(), port);
    cfg["resources_db"] = dir.file("resources.json");
    cfg["kws_auth_glsid"] = portal.url("/portal");
    cfg["jwt_public_key_data"] = signer.public_pem();
    cfg["max_http_bearer_size"] = 2048;
    cfg["cache_max_entries"] = kBound;
    cfg["kws_workers"] =
        json::object{{"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, true, 1)}};
    KorvelProcess server(dir, cfg);
    ASSERT_TRUE(server.wait_ready()) << server.output();
    TlsClient c(port);

    struct Kind {
        const char* name;
        std::function<RawResponse(int i)> call;
    };
    std::vector<Kind> kinds = {
        {"descriptor paths through '..'",
         [&](int i) {
             return c.post("/www/palvows/prod/s1/" + distinct(i) + "/../echo", "{}",
                           {{"Authorization", bearer}});
         }},
        {"Host headers with one valid bearer",
         [&](int i) {
             return c.post("/www/korvelws/whoami", "{}",
                           {{"Host", distinct(i) + ".example"}, {"Authorization", bearer}});
         }},
        {"Cookie headers",
         [&](int i) {
             return c.post("/www/korvelws/whoami", "{}",
                           {{"Cookie", "pad=" + distinct(i) + "; glsid_a=1:s"}});
         }},
    };
    auto run = [&](int from, int to) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.name);
            for (int i = from; i < to; ++i) {
                RawResponse r = kind.call(i);
                ASSERT_EQ(r.status, 200) << i << ": " << r.body;
            }
        }
    };

    run(0, kWarmUp);
    long before = vm_rss_kb(server.pid());
    run(kWarmUp, kWarmUp + kMeasured);
    long after = vm_rss_kb(server.pid());
    ASSERT_GT(before, 0);
    long growth = after - before;
    std::printf("VmRSS after %d requests: %ld kB; after %d more: %ld kB; growth %ld kB\n",
                kWarmUp * static_cast<int>(kinds.size()), before, kMeasured * static_cast<int>(kinds.size()),
                after, growth);
    RecordProperty("vm_rss_growth_kb", std::to_string(growth));
    EXPECT_LT(growth, kMaxGrowthKb);
    // Every distinct cookie was checked with the portal once: nothing was served from a stale key.
    EXPECT_GE(portal.requests().size(), static_cast<std::size_t>(kWarmUp + kMeasured));
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace korvel
