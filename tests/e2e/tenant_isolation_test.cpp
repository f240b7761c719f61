// Two tenants provisioned on a running node, each with a JWT key of its own, beside the
// installation's key: the real binary over TLS. A tenant's key speaks for that tenant only: no
// administrator session, no call in another tenant's environment, none of another tenant's
// batches, whatever its tokens claim; the installation's key still speaks for everyone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "libcommon/json_text.hpp"
#include "libcommon/timed_cache.hpp"
#include "support/jwt_signer.hpp"
#include "support/korvel_process.hpp"
#include "support/test_config.hpp"
#include "support/tls_client.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using namespace korvel::testing;

const std::string kA = "https://a.test";
const std::string kB = "https://b.test";

struct Claims {
    std::string iss;
    std::string tenantid;
    std::string aud = "urn:palvows";
};

class TenantIsolation : public ::testing::Test {
  protected:
    void SetUp() override {
        port = free_port();
        const std::string admin_key = dir.write("keys/admin.pem", installation.public_pem());
        for (const char* t : {"a", "b"}) {
            const std::string folder = dir.path() + "/" + t + "/prod";
            auto service = [&](const std::string& name, const std::string& program, bool wait) {
                dir.write(std::string(t) + "/prod/" + name + ".json",
                          to_json(json::object{{"program", program},
                                               {"encoding", "utf-8"},
                                               {"lang", "cobol"},
                                               {"wait", wait},
                                               {"content-type", "application/json"},
                                               {"worker-timeout", 60}}));
            };
            service("who", "reply_res:TENANT_NAME", true);
            service("job", "sleep:30", false);
            dir.write(
                std::string(t) + "/resources.json",
                R"({"t": {"env:prod": {"start:*": {"urn:fsamb1": {"cls": "env", "data": {"PATH_AMBIENTE": ")" +
                    folder + R"(", "TENANT_NAME": ")" + t + R"("}}}, "start:s1": {}}}})");
        }
        // A link in A's folder to B's: nothing of B's may be reached through it.
        ASSERT_EQ(::symlink((dir.path() + "/b/prod").c_str(), (dir.path() + "/a/prod/tb").c_str()), 0);
        dir.write("a/prod/via_link.json", to_json(json::object{{"program", "tb/who"},
                                                               {"encoding", "utf-8"},
                                                               {"lang", "cobol"},
                                                               {"wait", true},
                                                               {"content-type", "application/json"}}));
        dir.write("resources.json", "{}");

        auto cfg = minimal_config(dir.path(), port);
        cfg["enable_kwsadmin"] = true;
        cfg["max_http_bearer_size"] = 4096;
        cfg["batch_latency"] = 0;
        cfg["resources_db"] = dir.file("resources.json");
        cfg["jwt_public_key_file"] = json::object{{"*", admin_key}};
        cfg["kws_workers"] = json::object{
            {"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, true, 1,
                                   json::object{{"KWS_TEST_STARTS_FILE", dir.file("starts.txt")}})}};
        server = std::make_unique<KorvelProcess>(dir, cfg);
        ASSERT_TRUE(server->wait_ready()) << server->output();

        for (const auto& [domain, t, signer] :
             {std::tuple{kA, "a", &tenant_a}, std::tuple{kB, "b", &tenant_b}}) {
            json::object body{
                {"domain_url", domain},
                {"kws_auth_glsid", "https://portal.test/glsid"},
                {"kws_auth_pgsec", "https://portal.test/pgsec"},
                {"kws_resources", dir.file(std::string(t) + "/resources.json")},
                {"kws_proxies", json::object{}},
                {"jwt_public_key", dir.write(std::string(t) + "/key.pem", signer->public_pem())}};
            RawResponse r = call("127.0.0.1", installation, {"https://installation", "t0", "urn:kwsadmin"},
                                 "/www/kwsadmin/tenant/upsert", to_json(body));
            ASSERT_EQ(r.status, 200) << r.body;
        }
        // B's own batch, queued with B's own key.
        RawResponse r = call("b.test", tenant_b, {kB, "tb"}, "/www/palvows/prod/s1/job");
        ASSERT_EQ(r.status, 200) << r.body;
        b_batch = std::string(json::parse(r.body).at("UUID").as_string());
    }
    void TearDown() override {
        if (server) EXPECT_EQ(server->stop(), 0);
    }

    /// A POST to `host` with a fresh token of `signer` (never a cached session).
    RawResponse call(const std::string& host, const JwtSigner& signer, const Claims& c,
                     const std::string& path, const std::string& body = "{}") {
        auto now = static_cast<std::int64_t>(now_seconds());
        json::object claims{
            {"iat", now},
            {"exp", now + 600},
            {"aud", c.aud},
            {"n", ++tokens},
            {"ses", {{"tenantid", c.tenantid}, {"userid", 1}, {"azieid", 1}, {"sessuuid", "s-1"}}}};
        if (!c.iss.empty()) claims["iss"] = c.iss;
        return TlsClient(port).post(path, body,
                                    {{"Host", host}, {"Authorization", "Bearer " + signer.sign(claims)}});
    }
    /// B's batch as the queue file holds it.
    json::object b_record() const {
        const json::value doc = json::parse(slurp(dir.file("kws_shared.json")));
        for (const auto& b : doc.at("batch_queue").as_array())
            if (b.at("uuid") == json::value(b_batch)) return b.as_object();
        return {};
    }

    TempDir dir{true};
    JwtSigner installation, tenant_a, tenant_b;
    int port = 0;
    int tokens = 0;
    std::string b_batch;
    std::unique_ptr<KorvelProcess> server;
};

TEST_F(TenantIsolation, ATenantsKeyGetsNoAdministratorSession) {
    const std::vector<std::pair<std::string, std::string>> admin_calls = {
        {"/www/kwsadmin/read/shared", "{}"},
        {"/www/kwsadmin/read/allnodes", "{}"},
        {"/www/kwsadmin/worker/restart", "{}"},
        {"/www/kwsadmin/worker/graceful", "{}"},
        {"/www/kwsadmin/tenant/delete", to_json(json::object{{"domain_url", kB}})},
        {"/www/kwsadmin/tenant/upsert", to_json(json::object{{"domain_url", kB}})},
    };
    const std::string starts = slurp(dir.file("starts.txt"));
    const std::string config = slurp(dir.file("config.json"));
    for (const auto& [path, body] : admin_calls) {
        SCOPED_TRACE(path);
        for (const std::string& iss : {kA, kB, std::string("https://installation")}) {
            RawResponse r = call("a.test", tenant_a, {iss, "ta", "urn:kwsadmin"}, path, body);
            EXPECT_EQ(r.status, 401) << iss << ": " << r.body;
        }
    }
    // Nothing was read out, restarted or removed.
    EXPECT_EQ(slurp(dir.file("starts.txt")), starts);
    EXPECT_EQ(slurp(dir.file("config.json")), config);
    // The installation's key still makes administrators.
    RawResponse r = call("127.0.0.1", installation, {"https://installation", "t0", "urn:kwsadmin"},
                         "/www/kwsadmin/read/shared");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(b_batch), std::string::npos);
}

TEST_F(TenantIsolation, ATenantsKeyCannotActAsAnother) {
    const json::object before = b_record();
    ASSERT_FALSE(before.empty());
    const std::string who = "/www/palvows/prod/s1/who";
    const std::string readenv = "/www/korvelws/readenv/prod/s1";
    const std::vector<std::string> b_paths = {"/www/korvelws/batch/status/" + b_batch,
                                              "/www/korvelws/batch/response/" + b_batch,
                                              "/www/korvelws/batch/cancel/" + b_batch};

    // Claiming B's issuer, with or without B's tenant: not a session at all, on A's host or B's.
    for (const Claims& c : {Claims{kB, "tb"}, Claims{kB, "ta"}}) {
        for (const std::string& host : {"a.test", "b.test"}) {
            SCOPED_TRACE(c.iss + " " + c.tenantid + " at " + host);
            for (const std::string& path : {who, readenv})
                EXPECT_EQ(call(host, tenant_a, c, path).status, 401) << path;
            for (const std::string& path : b_paths)
                EXPECT_EQ(call(host, tenant_a, c, path).status, 401) << path;
        }
    }
    // A's own issuer on B's host: B's key does not verify A's tokens.
    EXPECT_EQ(call("b.test", tenant_a, {kA, "tb"}, who).status, 401);

    // A's own issuer with B's tenant: A's own environment, and none of B's batches.
    RawResponse r = call("a.test", tenant_a, {kA, "tb"}, who);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "a");
    r = call("a.test", tenant_a, {kA, "tb"}, readenv);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("resenv").at("TENANT_NAME"), "a");
    for (const std::string& path : b_paths) {
        SCOPED_TRACE(path);
        r = call("a.test", tenant_a, {kA, "tb"}, path);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(json::parse(r.body).at("Exception"), "BATCH_NOT_FOUND") << r.body;
    }
    r = call("a.test", tenant_a, {kA, "tb"}, "/www/korvelws/batch/list");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(b_batch), std::string::npos) << r.body;

    // A link in A's folder to B's reaches neither B's descriptors nor B's programs.
    EXPECT_EQ(call("a.test", tenant_a, {kA, "ta"}, "/www/palvows/prod/s1/tb/who").status, 404);
    EXPECT_EQ(call("a.test", tenant_a, {kA, "ta"}, "/www/palvows/prod/s1/via_link").status, 404);

    // The installation's key speaks for B, on a host without a key of its own.
    r = call("127.0.0.1", installation, {kB, "tb"}, who);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "b");
    r = call("127.0.0.1", installation, {kB, "tb"}, "/www/korvelws/batch/status/" + b_batch);
    ASSERT_EQ(r.status, 200) << r.body;
    r = call("127.0.0.1", installation, {kA, "ta"}, who);
    EXPECT_EQ(r.body, "a");
    // And B's own key reaches its batch.
    r = call("b.test", tenant_b, {kB, "tb"}, "/www/korvelws/batch/status/" + b_batch);
    ASSERT_EQ(r.status, 200) << r.body;

    // B's batch is as it was: not cancelled, not ended.
    const json::object after = b_record();
    EXPECT_EQ(after.at("uuid"), before.at("uuid"));
    const json::value& status = after.at("status");
    EXPECT_TRUE(status == json::value("scheduled") || status == json::value("running")) << to_json(after);
    EXPECT_EQ(after.at("session"), before.at("session"));
}

}  // namespace
}  // namespace korvel
