// Tenants added, changed and removed on a running node: the real binary over TLS, a pool of test
// workers that note their PIDs, JWT bearers of the administrators and of the tenant, and the
// node's configuration, resource registry and c-tree client file read back from disk.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <sstream>
#include <thread>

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

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
const std::string kOtherInstance = "<instance name=\"other\"><file dir=\"/srv/other/data\" /></instance>";
const std::string kNodeXml = kHeader + "<CTreeClient>\n  " + kOtherInstance + "\n</CTreeClient>";
const char* kDomain = "https://tenant.test";

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// A node with administration on, the host key as tenant key, the administrators' JWT key as
// every host's fallback, a tenant of its own ("https://127.0.0.1") and a c-tree client file;
// the files of a tenant "https://tenant.test" that is not provisioned yet.
class TenantEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        port = free_port();
        const std::string admin_key = dir.write("keys/admin.pem", admins.public_pem());
        tenant_key = dir.write("tenant/key.pem", tenant.public_pem());
        auto service = [&](const std::string& env, const std::string& name, const std::string& program) {
            dir.write(env + "/" + name + ".json", to_json(json::object{{"program", program},
                                                                       {"encoding", "utf-8"},
                                                                       {"lang", "cobol"},
                                                                       {"wait", true},
                                                                       {"content-type", "application/json"},
                                                                       {"worker-timeout", 10}}));
        };
        service("own/prod", "slow", "begun;sleep:2;echo");
        service("t1/prod", "echo", "echo");
        t1_folder = dir.path() + "/t1/prod";
        t1_instance = "<instance name=\"t1\"><file dir=\"" + t1_folder + "/data\" /></instance>";
        dir.write("resources.json", R"({"tid:https://127.0.0.1": {"env:prod": {"start:*": {"urn:fsamb1": {
            "cls": "env", "data": {"PATH_AMBIENTE": ")" +
                                        dir.path() + "/own/prod\"}}}}}}");
        tenant_resources = write_tenant_resources("tenant/resources.json", "first");
        tenant_xml = dir.write("tenant/ctree.xml", "<CTreeTenant>\n  " + t1_instance + "\n</CTreeTenant>\n");
        node_xml = dir.write("ctree/node.xml", kNodeXml);
        ::chmod(dir.file("ctree").c_str(), 0777);
        ::chmod(node_xml.c_str(), 0666);

        auto cfg = minimal_config(dir.path(), port);
        cfg["enable_kwsadmin"] = true;
        cfg["use_domain_tid"] = true;
        cfg["max_http_bearer_size"] = 4096;
        cfg["resources_db"] = dir.file("resources.json");
        cfg["jwt_public_key_file"] = json::object{{"*", admin_key}};
        cfg["kws_workers"] =
            json::object{{"cobol", worker_entry({binary_dir() + "/bin/kws_test_worker"}, {}, true, 2,
                                                json::object{{"KWS_TEST_STARTS_FILE", starts()},
                                                             {"KWS_TEST_BEGUN_FILE", dir.file("marks.txt")},
                                                             {"CTREE_CONF", node_xml}})}};
        server = std::make_unique<KorvelProcess>(dir, cfg);
        ASSERT_TRUE(server->wait_ready()) << server->output();
        ASSERT_TRUE(wait_until([&] { return lines_of(starts()).size() == 2; }, 10));
        node_url = "https://127.0.0.1:" + std::to_string(port) + "/";
    }
    void TearDown() override {
        if (server) EXPECT_EQ(server->stop(), 0);
    }

    std::string write_tenant_resources(const std::string& name, const std::string& value) {
        return dir.write(name, R"({"t1": {"env:prod": {"start:*": {"urn:fsamb1": {"cls": "env", "data": {
            "PATH_AMBIENTE": ")" + t1_folder +
                                   R"(", "DEFAULT_HOST": "CTREE", "T1_VAR": ")" + value + "\"}}}}}}");
    }
    std::string starts() const { return dir.file("starts.txt"); }

    /// A token of `signer` for `aud`; `n` makes it differ from others (no cached session). A
    /// tenant's own key speaks only for sessions whose "iss" is its host key.
    static std::string token(const JwtSigner& signer, const char* aud, int n, const char* iss = kDomain) {
        double now = now_seconds();
        return signer.sign(json::object{{"iss", iss},
                                        {"iat", static_cast<std::int64_t>(now)},
                                        {"exp", static_cast<std::int64_t>(now + 600)},
                                        {"aud", aud},
                                        {"n", n},
                                        {"ses", json::object{{"tenantid", "t1"}}}});
    }
    /// A POST with this Host header and bearer.
    RawResponse post(const std::string& host, const std::string& path, const std::string& bearer,
                     const std::string& body = "{}") {
        TlsClient c(port);
        c.send("POST " + path + " HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + bearer +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.read_response();
    }
    RawResponse admin(const std::string& operation, const json::object& body) {
        return post("127.0.0.1", "/www/kwsadmin/tenant/" + operation, token(admins, "urn:kwsadmin", 0),
                    to_json(body));
    }
    RawResponse tenant_call(int n) {
        return post("tenant.test", "/www/palvows/prod/*/echo", token(tenant, "urn:palvows", n));
    }
    json::object upsert_body() const {
        return json::object{
            {"domain_url", kDomain},
            {"kws_auth_glsid", "https://portal.test/glsid"},
            {"kws_auth_pgsec", "https://portal.test/pgsec"},
            {"kws_resources", tenant_resources},
            {"kws_proxies", {{"erp", {{"url", "https://erp.test/api"}, {"method", "POST"}, {"timeout", 5}}}}},
            {"jwt_public_key", tenant_key},
            {"ctree_conf_xml", tenant_xml},
        };
    }
    json::object config_file() const { return json::parse(slurp(dir.file("config.json"))).as_object(); }
    /// The tenant's entries of the per-host settings and of the registry, as the file holds them.
    std::string tenant_entries() const {
        json::object cfg = config_file();
        json::object out;
        for (const char* k :
             {"kws_auth_glsid", "kws_auth_pgsec", "kws_proxies", "jwt_public_key_file", "resources_db"}) {
            const json::value* v = cfg.at(k).as_object().if_contains(kDomain);
            out[k] = v ? *v : json::value();
        }
        return to_json(out);
    }
    std::string provisioned_xml() const {
        return kHeader + "<CTreeClient>\n  " + t1_instance + kOtherInstance + "\n</CTreeClient>";
    }
    /// Waits until the pool has started both workers again since `before` (PIDs not seen then).
    ::testing::AssertionResult restarted_since(const std::vector<std::string>& before) {
        if (!wait_until([&] { return lines_of(starts()).size() >= before.size() + 2; }, 10))
            return ::testing::AssertionFailure() << "worker starts: " << slurp(starts());
        std::vector<std::string> after = lines_of(starts());
        for (size_t i = before.size(); i < after.size(); ++i)
            if (std::find(before.begin(), before.end(), after[i]) != before.end())
                return ::testing::AssertionFailure() << "PID " << after[i] << " started twice";
        return ::testing::AssertionSuccess();
    }

    TempDir dir{true};
    JwtSigner admins, tenant;
    int port = 0;
    std::string node_url, tenant_key, t1_folder, t1_instance, tenant_resources, tenant_xml, node_xml;
    std::unique_ptr<KorvelProcess> server;
};

const std::string kUpserted = R"({"Response": "OK", "Operation": "TENANT_UPSERT"})";

TEST_F(TenantEndToEnd, UpsertServesTheTenantAtOnceASecondChangesItDeleteTakesItAway) {
    // Unknown so far: its key verifies nothing here.
    EXPECT_EQ(tenant_call(1).status, 401);

    // A call of the node's own tenant is running on a worker while the upsert restarts them.
    std::vector<std::string> before = lines_of(starts());
    std::atomic<int> slow_status{0};
    std::string slow_body;
    std::jthread slow([&] {
        RawResponse r = post("127.0.0.1", "/www/palvows/prod/*/slow", token(admins, "urn:palvows", 0));
        slow_body = r.body;
        slow_status = r.status;
    });
    if (!wait_until([&] { return !lines_of(dir.file("marks.txt")).empty(); }, 10)) {
        slow.join();
        FAIL() << "the call did not begin: " << slow_status << " " << slow_body;
    }
    RawResponse r = admin("upsert", upsert_body());
    slow.join();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kUpserted);
    EXPECT_EQ(slow_status.load(), 200) << slow_body;
    EXPECT_TRUE(restarted_since(before));
    // The busy worker answered its call before it was replaced.
    EXPECT_EQ(json::parse(slow_body).at("pid").as_int64(), std::stoll(lines_of(dir.file("marks.txt"))[0]));

    // Exactly the tenant's entries, in the configuration file, the registry and the c-tree file.
    EXPECT_EQ(tenant_entries(), to_json(json::object{{"kws_auth_glsid", "https://portal.test/glsid"},
                                                     {"kws_auth_pgsec", "https://portal.test/pgsec"},
                                                     {"kws_proxies", upsert_body().at("kws_proxies")},
                                                     {"jwt_public_key_file", tenant_key},
                                                     {"resources_db", tenant_resources}}));
    EXPECT_EQ(to_json(config_file().at("jwt_public_key_file")),
              to_json(json::object{{"*", dir.file("keys/admin.pem")}, {kDomain, tenant_key}}));
    EXPECT_EQ(slurp(node_xml), provisioned_xml());

    // Its key verifies its tokens, and its call runs in its own environment.
    r = tenant_call(2);
    ASSERT_EQ(r.status, 200) << r.body;
    json::value echo = json::parse(r.body);
    EXPECT_EQ(echo.at("RES").at("T1_VAR"), "first");
    EXPECT_EQ(echo.at("RES").at("PATH_AMBIENTE").as_string(), t1_folder);

    // A second upsert: another resource file and portal, no key (its entry stays).
    json::object second = upsert_body();
    second["kws_auth_glsid"] = "https://portal2.test/glsid";
    second["kws_proxies"] = json::object{};
    second["kws_resources"] = write_tenant_resources("tenant/resources2.json", "second");
    second.erase("jwt_public_key");
    before = lines_of(starts());
    r = admin("upsert", second);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(restarted_since(before));
    EXPECT_EQ(tenant_entries(), to_json(json::object{{"kws_auth_glsid", "https://portal2.test/glsid"},
                                                     {"kws_auth_pgsec", "https://portal.test/pgsec"},
                                                     {"kws_proxies", json::object{}},
                                                     {"jwt_public_key_file", tenant_key},
                                                     {"resources_db", second.at("kws_resources")}}));
    EXPECT_EQ(slurp(node_xml), provisioned_xml());
    r = tenant_call(3);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).at("RES").at("T1_VAR"), "second");

    // Delete: every entry gone, the c-tree file as it was, the tenant's tokens refused again.
    before = lines_of(starts());
    r = admin("delete", json::object{{"domain_url", kDomain}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"Response": "OK", "Operation": "TENANT_DELETE"})");
    EXPECT_TRUE(restarted_since(before));
    EXPECT_EQ(tenant_entries(), R"({"kws_auth_glsid": null, "kws_auth_pgsec": null, "kws_proxies": null, )"
                                R"("jwt_public_key_file": null, "resources_db": null})");
    EXPECT_EQ(to_json(config_file().at("resources_db")),
              to_json(json::object{{node_url, dir.file("resources.json")}}));
    EXPECT_EQ(slurp(node_xml), kNodeXml);
    EXPECT_EQ(tenant_call(4).status, 401);
}

TEST_F(TenantEndToEnd, AStepThatFailsAfterTheWritesBeganIsAnsweredWithTheStepsDone) {
    // The node's c-tree file can be locked and read, but its folder takes no new file: the
    // replacement of the file fails once the configuration and the registry are written.
    ::chmod(dir.file("ctree").c_str(), 0555);
    const std::vector<std::string> before = lines_of(starts());
    RawResponse r = admin("upsert", upsert_body());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"Exception": "ERROR_WRITING_CTREE_CONF_XML", "Done": ["CONFIG", "RESOURCES_DB"]})");
    EXPECT_EQ(slurp(node_xml), kNodeXml);
    EXPECT_EQ(json::parse(tenant_entries()).at("resources_db"), json::value(tenant_resources));
    EXPECT_EQ(lines_of(starts()), before);  // the last step, the restart, did not run

    // The same request again, once the folder is fixed, completes the tenant.
    ::chmod(dir.file("ctree").c_str(), 0777);
    r = admin("upsert", upsert_body());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(slurp(node_xml), provisioned_xml());
    EXPECT_TRUE(restarted_since(before));
    EXPECT_EQ(tenant_call(1).status, 200);
}

}  // namespace
}  // namespace korvel
