// The tenant endpoints called directly on real files: every refusal with its code and every file
// of the node byte for byte as before, the entries an upsert writes and a delete takes away,
// and the answers' forms.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "handlers/handler_fixture.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libconfig/config_keys.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::make_session;
using korvel::testing::slurp;

const std::string kHeader = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n";
const std::string kOtherInstance = "<instance name=\"other\"><file dir=\"/srv/other/data\" /></instance>";
// The node's c-tree file, in the written form, so that a round trip gives it back byte for byte.
const std::string kNodeXml = kHeader + "<CTreeClient>\n  " + kOtherInstance + "\n</CTreeClient>";
const char* kDomain = "https://tenant.test";

class TenantHandlers : public korvel::testing::ServerFixture {
  protected:
    /// Lays out the node's and the tenant's files and starts the server; `tweak` adjusts the
    /// configuration first.
    void start_node(const std::function<void(json::object&)>& tweak = {}) {
        folder = dir.path() + "/t1/prod";
        t1_instance = "<instance name=\"t1\"><file dir=\"" + folder + "/data\" /></instance>";
        node_xml = dir.write("ctree/node.xml", kNodeXml);
        tenant_xml = dir.write("tenant/ctree.xml", "<CTreeTenant>\n  " + t1_instance +
                                                       "\n  <instance name=\"t9\"><file dir=\"/srv/t9/x\" />"
                                                       "</instance>\n</CTreeTenant>\n");
        resources = write_resources("tenant/resources.json", R"("DEFAULT_HOST": "ctree")");
        key = dir.write("tenant/key.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
        node_resources = dir.write("node_resources.json", "{}");

        auto cfg = config();
        cfg.erase("devel_session");
        cfg["enable_kwsadmin"] = true;
        cfg["resources_db"] = node_resources;
        cfg["jwt_public_key_file"] = json::object{};
        cfg["kws_workers"] =
            json::object{{"cobol", korvel::testing::worker_entry({"/bin/false"}, {}, /*enabled=*/false, 1,
                                                                 json::object{{"CTREE_CONF", node_xml}})}};
        if (tweak) tweak(cfg);
        start(cfg);
        server->node_status().node_storage_update_stats();
        write_status("b", R"({"b": {"node_url": "https://b.example:8443/", "node_uuid": "b"}})");
        session = make_session(R"({"aud": "urn:kwsadmin"})");
    }

    /// A tenant's resource file with one environment "prod" whose base sets PATH_AMBIENTE and
    /// the given extra members.
    std::string write_resources(const std::string& name, const std::string& extra) {
        return dir.write(name, R"({"tid:t1": {"env:prod": {"start:*": {"urn:fsamb1": {"cls": "env", "data": {
            "PATH_AMBIENTE": ")" + folder +
                                   "\"" + (extra.empty() ? "" : ", " + extra) + "}}}}}}");
    }

    json::object body() const {
        return json::object{
            {"domain_url", kDomain},
            {"kws_auth_glsid", "https://portal.test/glsid"},
            {"kws_auth_pgsec", "https://portal.test/pgsec"},
            {"kws_resources", resources},
            {"kws_proxies", {{"p", {{"url", "https://p.test/x"}, {"method", "GET"}, {"timeout", 5}}}}},
            {"jwt_public_key", key},
            {"ctree_conf_xml", tenant_xml},
        };
    }
    HandlerResult upsert(const json::object& b) { return upsert_text(to_json(b)); }
    HandlerResult upsert_text(const std::string& b) {
        return call(&do_kwsadmin_tenant_upsert, {"kwsadmin", "tenant", "upsert"}, b);
    }
    HandlerResult remove(const std::string& domain) {
        return call(&do_kwsadmin_tenant_delete, {"kwsadmin", "tenant", "delete"},
                    to_json(json::object{{"domain_url", domain}}));
    }
    /// Every regular file under the test folder, with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file()) out[e.path().string()] = slurp(e.path().string());
        return out;
    }
    json::object config_file() const {
        return json::parse(slurp(server->config().config_file())).as_object();
    }
    static std::string code(const HandlerResult& r) {
        return std::string(json::parse(text(r)).at("Exception").as_string());
    }

    std::string folder, t1_instance, node_xml, tenant_xml, resources, key, node_resources;
};

const std::string kOk = R"({"Response": "OK", "Operation": "TENANT_UPSERT"})";
const std::string kDeleted = R"({"Response": "OK", "Operation": "TENANT_DELETE"})";

TEST_F(TenantHandlers, EveryRefusalOfUpsertAnswersItsCodeAndChangesNoFile) {
    start_node();
    const json::string dir_path(dir.path());
    const json::string missing(dir.file("missing"));
    const json::string unreadable("/proc/self/mem");  // a regular file whose read fails, even for root
    const json::string not_json(dir.write("bad/not_json.json", "{\"tid:t1\": "));
    const json::string list(dir.write("bad/list.json", "[1]"));
    const json::string not_a_map(dir.write("bad/entry.json", R"({"tid:t1": 5})"));
    const json::string bad_class(
        dir.write("bad/class.json", R"({"tid:t1": {"env:prod": {"start:*": {"urn:x": {"cls": "bogus"}}}}})"));
    const json::string other_sections(
        dir.write("bad/other.xml", "<r><instance><file dir=\"/srv/t9/x\" /></instance></r>"));
    const json::string broken_xml(dir.write("bad/broken.xml", "<r><instance></r>"));
    const json::string own_url(server->config().get()->node_url);

    using Edit = std::function<void(json::object&)>;
    auto set = [](const char* k, json::value v) -> Edit { return [=](json::object& b) { b[k] = v; }; };
    auto drop = [](const char* k) -> Edit { return [=](json::object& b) { b.erase(k); }; };
    auto both = [](Edit a, Edit b) -> Edit {
        return [=](json::object& o) {
            a(o);
            b(o);
        };
    };
    struct Case {
        std::string name;
        Edit edit;
        std::string code;
    };
    // In the order in which upsert tests for them; the combined cases show which test comes first.
    const std::vector<Case> cases = {
        {"domain absent", drop("domain_url"), "MISSING_DOMAIN_URL"},
        {"domain a number", set("domain_url", 5), "MISSING_DOMAIN_URL"},
        {"domain absent before glsid", both(drop("domain_url"), drop("kws_auth_glsid")),
         "MISSING_DOMAIN_URL"},
        {"glsid absent", drop("kws_auth_glsid"), "MISSING_KWS_AUTH_GLSID"},
        {"glsid null", set("kws_auth_glsid", nullptr), "MISSING_KWS_AUTH_GLSID"},
        {"glsid before the domain test", both(set("domain_url", own_url), drop("kws_auth_glsid")),
         "MISSING_KWS_AUTH_GLSID"},
        {"pgsec a list", set("kws_auth_pgsec", json::array{}), "MISSING_KWS_AUTH_PGSEC"},
        {"this node's URL", set("domain_url", own_url), "ILLEGAL_DOMAIN_URL"},
        {"another node's URL", set("domain_url", "https://b.example:8443/"), "ILLEGAL_DOMAIN_URL"},
        {"the fallback host", set("domain_url", "*"), "ILLEGAL_DOMAIN_URL"},
        {"no scheme", set("domain_url", "tenant.test"), "ILLEGAL_DOMAIN_URL"},
        {"no host", set("domain_url", "https://"), "ILLEGAL_DOMAIN_URL"},
        {"a path", set("domain_url", "https://tenant.test/x"), "ILLEGAL_DOMAIN_URL"},
        {"domain before resources", both(set("domain_url", "*"), drop("kws_resources")),
         "ILLEGAL_DOMAIN_URL"},
        {"resources absent", drop("kws_resources"), "INVALID_KWS_RESOURCES"},
        {"resources a number", set("kws_resources", 1), "INVALID_KWS_RESOURCES"},
        {"resources missing", set("kws_resources", missing), "MISSING_KWS_RESOURCES"},
        {"resources a folder", set("kws_resources", dir_path), "MISSING_KWS_RESOURCES"},
        {"resources with a NUL", set("kws_resources", json::string(resources + std::string(1, '\0') + "x")),
         "MISSING_KWS_RESOURCES"},
        {"resources unreadable", set("kws_resources", unreadable), "ERROR_READING_KWS_RESOURCES"},
        {"resources before proxies", both(set("kws_resources", missing), drop("kws_proxies")),
         "MISSING_KWS_RESOURCES"},
        {"proxies absent", drop("kws_proxies"), "INVALID_KWS_PROXIES"},
        {"proxies a list", set("kws_proxies", json::array{}), "INVALID_KWS_PROXIES"},
        {"proxy entry a number", set("kws_proxies", {{"p", 1}}), "INVALID_KWS_PROXY_ENTRY"},
        {"proxy entry without timeout", set("kws_proxies", {{"p", {{"url", "x"}, {"method", "GET"}}}}),
         "INVALID_KWS_PROXY_ENTRY"},
        {"proxy entry before the key", both(set("kws_proxies", {{"p", 1}}), set("jwt_public_key", 7)),
         "INVALID_KWS_PROXY_ENTRY"},
        {"key a number", set("jwt_public_key", 7), "INVALID_JWT_PUBLIC_KEY"},
        {"key missing", set("jwt_public_key", missing), "MISSING_JWT_PUBLIC_KEY"},
        {"key unreadable", set("jwt_public_key", unreadable), "ERROR_READING_JWT_PUBLIC_KEY"},
        {"key before c-tree", both(set("jwt_public_key", missing), set("ctree_conf_xml", 1)),
         "MISSING_JWT_PUBLIC_KEY"},
        {"c-tree a map", set("ctree_conf_xml", json::object{}), "INVALID_CTREE_CONF"},
        {"c-tree missing", set("ctree_conf_xml", missing), "MISSING_CTREE_CONF"},
        {"c-tree unreadable", set("ctree_conf_xml", unreadable), "ERROR_READING_CTREE_CONF"},
        {"resources not JSON", set("kws_resources", not_json), "ERROR_LOADING_RESOURCES"},
        {"resources a list", set("kws_resources", list), "ERROR_LOADING_RESOURCES"},
        {"resources entry not a map", set("kws_resources", not_a_map), "ERROR_LOADING_RESOURCES"},
        {"loading before c-tree", both(set("kws_resources", not_json), drop("ctree_conf_xml")),
         "ERROR_LOADING_RESOURCES"},
        {"a resource that does not resolve", set("kws_resources", bad_class), "UNHANDLED_EXCEPTION"},
        {"c-tree environment without c-tree file", drop("ctree_conf_xml"), "MISSING_CTREE_CONF_XML"},
        {"c-tree environment with c-tree file null", set("ctree_conf_xml", nullptr),
         "MISSING_CTREE_CONF_XML"},
        {"no sections for the folder", set("ctree_conf_xml", other_sections), "ERROR_ADDING_CTREE_CONF_XML"},
        {"tenant's c-tree file not XML", set("ctree_conf_xml", broken_xml), "ERROR_WRITING_CTREE_CONF_XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = files();
        json::object b = body();
        c.edit(b);
        HandlerResult r = upsert(b);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(text(r), R"({"Exception": ")" + c.code + "\"}");
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(files(), before);
    }
    // Bodies that are no JSON object, and sessions of another audience.
    const auto before = files();
    for (const char* b : {"", "not json", "[]", "{\"domain_url\": 1e400}"}) {
        SCOPED_TRACE(b);
        EXPECT_EQ(text(upsert_text(b)), R"({"Exception": "UNHANDLED_EXCEPTION"})");
    }
    session = make_session(R"({"aud": "urn:palvows"})");
    EXPECT_EQ(text(upsert(body())), R"({"Exception": "INVALID_SESSION"})");
    EXPECT_EQ(text(remove(kDomain)), R"({"Exception": "INVALID_SESSION"})");
    EXPECT_EQ(files(), before);
    EXPECT_EQ(server->config().get()->kws_auth_glsid.exact(kDomain), nullptr);
}

TEST_F(TenantHandlers, UpsertWritesTheEntriesAndDeleteTakesThemAway) {
    start_node();
    const std::string node_url = server->config().get()->node_url;
    ASSERT_EQ(text(upsert(body())), kOk);

    json::object cfg = config_file();
    EXPECT_EQ(to_json(cfg.at("kws_auth_glsid")), R"({"https://tenant.test": "https://portal.test/glsid"})");
    EXPECT_EQ(to_json(cfg.at("kws_auth_pgsec")), R"({"https://tenant.test": "https://portal.test/pgsec"})");
    EXPECT_EQ(to_json(cfg.at("kws_proxies")), to_json(json::object{{kDomain, body().at("kws_proxies")}}));
    EXPECT_EQ(to_json(cfg.at("jwt_public_key_file")), to_json(json::object{{kDomain, key}}));
    EXPECT_EQ(to_json(cfg.at("resources_db")),
              to_json(json::object{{node_url, node_resources}, {kDomain, resources}}));
    // The key's text is in force, read from its file, and never written into the configuration.
    EXPECT_EQ(std::string(server->config().get()->jwt_public_key_data.exact(kDomain)->as_string()),
              slurp(key));
    EXPECT_FALSE(cfg.contains("jwt_public_key_data"));
    EXPECT_EQ(
        std::string(server->resources().get_resources(kDomain, "prod", "*")->at("PATH_AMBIENTE").as_string()),
        folder);
    EXPECT_EQ(slurp(node_xml),
              kHeader + "<CTreeClient>\n  " + t1_instance + kOtherInstance + "\n</CTreeClient>");

    // A second upsert: other values, no key (its entry stays), an empty proxy table, a resource
    // file whose environment is no c-tree one (the sections stay: only delete removes them).
    json::object b = body();
    b["kws_auth_glsid"] = "https://portal2.test/glsid";
    b["kws_proxies"] = json::object{};
    b["jwt_public_key"] = nullptr;
    b.erase("ctree_conf_xml");
    b["kws_resources"] = write_resources("tenant/resources2.json", R"("V": 2)");
    ASSERT_EQ(text(upsert(b)), kOk);
    cfg = config_file();
    EXPECT_EQ(cfg.at("kws_auth_glsid").at(kDomain), "https://portal2.test/glsid");
    EXPECT_EQ(to_json(cfg.at("kws_proxies").at(kDomain)), "{}");
    EXPECT_EQ(to_json(cfg.at("jwt_public_key_file")), to_json(json::object{{kDomain, key}}));
    EXPECT_EQ(cfg.at("resources_db").at(kDomain), b.at("kws_resources"));
    EXPECT_EQ(server->resources().get_resources(kDomain, "prod", "*")->at("V"), 2);

    ASSERT_EQ(text(remove(kDomain)), kDeleted);
    cfg = config_file();
    for (const char* k : {"kws_auth_glsid", "kws_auth_pgsec", "kws_proxies", "jwt_public_key_file"})
        EXPECT_EQ(to_json(cfg.at(k)), "{}") << k;
    EXPECT_EQ(to_json(cfg.at("resources_db")), to_json(json::object{{node_url, node_resources}}));
    EXPECT_EQ(server->config().get()->jwt_public_key_data.exact(kDomain), nullptr);
    EXPECT_EQ(slurp(node_xml), kNodeXml);
    EXPECT_THROW(server->resources().get_resources(kDomain, "prod", "s"), InvalidResourceKey);

    // Again, and for a domain never provisioned: nothing to take away, and no error.
    const auto before = files();
    EXPECT_EQ(text(remove(kDomain)), kDeleted);
    EXPECT_EQ(text(remove("https://never.test")), kDeleted);
    EXPECT_EQ(slurp(node_xml), kNodeXml);
    EXPECT_EQ(files().at(resources), before.at(resources));
}

// Provisioning writes back the file as it stands on disk with only the tenant's entries changed:
// an operator's edit that the server has not loaded yet stays, the file's own forms (a text for
// every host, the legacy portal key) stay as they read, and no default is pinned into the file.
TEST_F(TenantHandlers, UpsertAndDeleteKeepTheFileAsTheOperatorWroteIt) {
    start_node([](json::object& cfg) {
        cfg["kws_auth_pgsec"] = "https://portal.test/every-host";
        cfg["kws_auth_glsid"] = nullptr;
        cfg["vantor_auth"] = json::object{{"https://old.test", "https://portal.test/legacy"}};
    });
    const std::string path = server->config().config_file();
    // The operator's edit, made a moment ago and not yet loaded (there is no change watcher).
    json::object edited = config_file();
    edited["max_session_size"] = 54321;
    edited["operator_note"] = "kept";
    korvel::replace_file(path, to_json(edited, 4), Durability::atomic);
    const json::object written_by_operator = config_file();

    ASSERT_EQ(text(upsert(body())), kOk);
    json::object cfg = config_file();
    EXPECT_EQ(cfg.at("max_session_size"), 54321);
    EXPECT_EQ(cfg.at("operator_note"), "kept");
    EXPECT_EQ(
        to_json(cfg.at("kws_auth_pgsec")),
        R"({"*": "https://portal.test/every-host", "https://tenant.test": "https://portal.test/pgsec"})");
    EXPECT_EQ(
        to_json(cfg.at("kws_auth_glsid")),
        R"({"https://old.test": "https://portal.test/legacy", "https://tenant.test": "https://portal.test/glsid"})");
    EXPECT_FALSE(cfg.contains("vantor_auth"));
    // Nothing the load computes or defaults lands in the file.
    for (const auto& spec : MANDATORY_PARAMETERS) {
        if (spec.key == "kws_auth_glsid" || spec.key == "kws_proxies" || spec.key == "resources_db") continue;
        EXPECT_EQ(cfg.contains(spec.key), written_by_operator.contains(spec.key)) << spec.key;
    }
    // In force too: the operator's edit and the tenant's entries.
    EXPECT_EQ(server->config().get()->max_session_size, 54321);
    EXPECT_NE(server->config().get()->kws_auth_pgsec.exact(kDomain), nullptr);

    ASSERT_EQ(text(remove(kDomain)), kDeleted);
    cfg = config_file();
    EXPECT_EQ(to_json(cfg.at("kws_auth_pgsec")), R"({"*": "https://portal.test/every-host"})");
    EXPECT_EQ(cfg.at("operator_note"), "kept");
    EXPECT_FALSE(cfg.contains("node_url"));
    EXPECT_FALSE(cfg.contains("node_uuid"));
}

// A file that an operator has left broken is refused before the tenant's change is written: the
// file stays as it is, and so does the configuration in force.
TEST_F(TenantHandlers, AConfigurationFileThatNoLongerLoadsIsLeftAsItIs) {
    start_node();
    const std::string path = server->config().config_file();
    json::object edited = config_file();
    edited["listen_port"] = "not a port";
    korvel::replace_file(path, to_json(edited, 4), Durability::atomic);
    const std::string before = slurp(path);
    HandlerResult r = upsert(body());
    EXPECT_EQ(code(r), "UNHANDLED_EXCEPTION") << text(r);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(server->config().get()->kws_auth_glsid.exact(kDomain), nullptr);
}

TEST_F(TenantHandlers, SectionsAlreadyThereLeaveTheNodeFileUntouched) {
    start_node();
    dir.write("ctree/node.xml", kHeader + "<CTreeClient>" + t1_instance + "</CTreeClient>");
    struct stat before {};
    ASSERT_EQ(::stat(node_xml.c_str(), &before), 0);
    ASSERT_EQ(text(upsert(body())), kOk);
    struct stat after {};
    ASSERT_EQ(::stat(node_xml.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(slurp(node_xml), kHeader + "<CTreeClient>" + t1_instance + "</CTreeClient>");
}

TEST_F(TenantHandlers, RefusalsOfDeleteChangeNoFile) {
    start_node();
    ASSERT_EQ(text(upsert(body())), kOk);
    // The node's c-tree file broken: the tenant's sections cannot be removed, so nothing is.
    dir.write("ctree/node.xml", "<CTreeClient><instance>");
    const auto before = files();
    struct Case {
        std::string body;
        std::string code;
    } cases[] = {
        {"{}", "MISSING_DOMAIN_URL"},
        {R"({"domain_url": ["x"]})", "MISSING_DOMAIN_URL"},
        {to_json(json::object{{"domain_url", server->config().get()->node_url}}), "ILLEGAL_DOMAIN_URL"},
        {R"({"domain_url": "https://b.example:8443/"})", "ILLEGAL_DOMAIN_URL"},
        {R"({"domain_url": "*"})", "ILLEGAL_DOMAIN_URL"},
        {"[]", "UNHANDLED_EXCEPTION"},
        {R"({"domain_url": "https://tenant.test"})", "ERROR_WRITING_CTREE_CONF_XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        HandlerResult r = call(&do_kwsadmin_tenant_delete, {"kwsadmin", "tenant", "delete"}, c.body);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(text(r), R"({"Exception": ")" + c.code + "\"}");
    }
    EXPECT_EQ(files(), before);
    EXPECT_NE(server->config().get()->kws_auth_glsid.exact(kDomain), nullptr);
}

// A domain names a tenant only as a host key of its own: a scheme, a host, an optional port;
// never the fallback entry, a path, or a node's own URL in any spelling.
TEST_F(TenantHandlers, DomainUrlMustBeAHostKeyOfItsOwn) {
    start_node();
    std::string own = server->config().get()->node_url;
    ASSERT_TRUE(own.ends_with("/")) << own;
    const std::string bare = own.substr(0, own.size() - 1);
    std::string upper = bare;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string domain;
        bool accepted;
    } cases[] = {
        {"https://tenant.test", true},
        {"http://tenant.test:8080", true},
        {"https://[::1]:9443", true},
        {"https://127.0.0.2", true},
        {"https://" + std::string(253, 'a'), true},
        {own, false},
        {bare, false},
        {upper, false},
        {upper + "/", false},
        {"https://b.example:8443", false},
        {"HTTPS://B.Example:8443", false},
        {"https://b.example.:8443", false},
        {"*", false},
        {"https://*", false},
        {"https://*.test", false},
        {"https://tenant.test/", false},
        {"https://tenant.test/x", false},
        {"https://tenant.test:", false},
        {"https://tenant.test:0", false},
        {"https://tenant.test:65536", false},
        {"https://tenant.test:8x", false},
        {"https://tenant.test?x", false},
        {"https://tenant.test#x", false},
        {"https://user@tenant.test", false},
        {"https://ten ant.test", false},
        {"ftp://tenant.test", false},
        {"https://", false},
        {"https://[::1", false},
        {"https://[]", false},
        {"https://" + std::string(254, 'a'), false},
        {"https://" + std::string(100000, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain.substr(0, 80));
        HandlerResult r = remove(c.domain);
        EXPECT_EQ(text(r), c.accepted ? kDeleted : R"({"Exception": "ILLEGAL_DOMAIN_URL"})");
    }
}

// A tenant's resource database is a file of its own: not the node's own database, another
// tenant's, or the configuration file, however the path spells it.
TEST_F(TenantHandlers, ResourceDatabaseMayNotBeAnotherOne) {
    start_node();
    ASSERT_EQ(text(upsert(body())), kOk);
    ASSERT_EQ(::symlink(node_resources.c_str(), dir.file("tenant/link.json").c_str()), 0);
    ASSERT_EQ(::link(node_resources.c_str(), dir.file("tenant/hard.json").c_str()), 0);
    const auto before = files();
    for (const std::string& path :
         {dir.path() + "/tenant/../node_resources.json", dir.file("tenant/link.json"),
          dir.file("tenant/hard.json"), server->config().config_file(), resources}) {
        SCOPED_TRACE(path);
        json::object b = body();
        b["domain_url"] = "https://t2.test";
        b["kws_resources"] = path;
        EXPECT_EQ(text(upsert(b)), R"({"Exception": "INVALID_KWS_RESOURCES"})");
        EXPECT_EQ(files(), before);
    }
    // Its own file again is its own.
    EXPECT_EQ(text(upsert(body())), kOk);
}

// An upsert copies only sections whose every folder is the tenant's own: one that also names
// another tenant's folder would hand over that data, and the next tenant's upsert would find its
// folder covered and add nothing, and this tenant's delete would take the other's access away.
TEST_F(TenantHandlers, CtreeSectionsNamingAnotherTenantsFolderAreRefused) {
    start_node();
    const std::string a_folder = dir.path() + "/ta/prod";
    const std::string a_resources = dir.write(
        "a/resources.json", R"({"ta": {"env:prod": {"start:*": {"urn:fsamb1": {"cls": "env", "data": {
            "PATH_AMBIENTE": ")" +
                                a_folder + R"(", "DEFAULT_HOST": "CTREE"}}}}}})");
    const std::string a_own = "<instance name=\"a\"><file dir=\"" + a_folder + "/data\" /></instance>";
    auto a_body = [&](const std::string& xml) {
        json::object b = body();
        b["domain_url"] = "https://a.test";
        b["kws_resources"] = a_resources;
        b["ctree_conf_xml"] = dir.write("a/ctree.xml", "<CTreeTenant>\n  " + xml + "\n</CTreeTenant>\n");
        return b;
    };
    const std::vector<std::string> covering = {
        // Its own folder, and another tenant's beside it.
        "<instance name=\"a\"><file dir=\"" + a_folder + "/data\" /><file dir=\"" + folder +
            "/data\" /></instance>",
        // Its own folder in appearance only.
        "<instance name=\"a\"><file dir=\"" + a_folder + "/../../t1/prod/data\" /></instance>",
        "<instance name=\"a\"><file dir=\"" + a_folder + "/..\\..\\t1\\prod\" /></instance>",
        // A folder of nobody's.
        "<instance name=\"a\"><file dir=\"" + a_folder + "/data\" /><file dir=\"/srv/shared\" /></instance>",
    };
    for (const std::string& xml : covering) {
        SCOPED_TRACE(xml);
        const auto before = files();
        HandlerResult r = upsert(a_body(xml));
        EXPECT_EQ(text(r), R"({"Exception": "ERROR_ADDING_CTREE_CONF_XML"})");
        EXPECT_EQ(files().at(node_xml), before.at(node_xml));
        EXPECT_EQ(server->config().get()->kws_auth_glsid.exact("https://a.test"), nullptr);
    }
    // The other tenant's upsert adds its own section; then A with its own section only.
    ASSERT_EQ(text(upsert(body())), kOk);
    ASSERT_NE(slurp(node_xml).find(t1_instance), std::string::npos);
    ASSERT_EQ(text(upsert(a_body(a_own))), kOk);
    EXPECT_NE(slurp(node_xml).find(a_own), std::string::npos);
    // A's delete takes A's section away and leaves the other's.
    ASSERT_EQ(text(remove("https://a.test")), kDeleted);
    EXPECT_EQ(slurp(node_xml).find(a_own), std::string::npos);
    EXPECT_NE(slurp(node_xml).find(t1_instance), std::string::npos);
}

TEST_F(TenantHandlers, ANodeWithoutCtreeFile) {
    start_node([](json::object& cfg) { cfg["kws_workers"] = json::object{}; });
    // A c-tree environment cannot be provisioned: refused before anything is written.
    auto before = files();
    EXPECT_EQ(text(upsert(body())), R"({"Exception": "ERROR_WRITING_CTREE_CONF_XML"})");
    EXPECT_EQ(files(), before);
    // Any other environment can, without a c-tree file; its folder has no sections to remove.
    json::object b = body();
    b["kws_resources"] = write_resources("tenant/vodad.json", "");
    b.erase("ctree_conf_xml");
    EXPECT_EQ(text(upsert(b)), kOk);
    EXPECT_EQ(text(remove(kDomain)), kDeleted);
    EXPECT_FALSE(config_file().at("resources_db").as_object().contains(kDomain));
}

TEST_F(TenantHandlers, SettingsThatAreNotMapsRefuseBeforeAnyWrite) {
    start_node([](json::object& cfg) {
        cfg["kws_auth_pgsec"] = nullptr;
        cfg["jwt_public_key_file"] = nullptr;
    });
    const auto before = files();
    EXPECT_EQ(text(upsert(body())), R"({"Exception": "UNHANDLED_EXCEPTION"})");
    EXPECT_EQ(files(), before);
    // Delete leaves such settings alone.
    EXPECT_EQ(text(remove(kDomain)), kDeleted);
}

TEST_F(TenantHandlers, DebugAnswersCarryDetailsIndentedWhereTheCodeSaysSo) {
    start_node([](json::object& cfg) { cfg["kws_debug"] = true; });
    json::object b = body();
    b["ctree_conf_xml"] =
        dir.write("bad/other.xml", "<r><instance><file dir=\"/srv/t9/x\" /></instance></r>");
    HandlerResult r = upsert(b);
    EXPECT_EQ(text(r),
              "{\n    \"Exception\": \"ERROR_ADDING_CTREE_CONF_XML\",\n    \"Details\": {\n"
              "        \"ctree_conf_xml\": \"" +
                  std::string(b.at("ctree_conf_xml").as_string()) +
                  "\",\n        \"is_file\": true,\n        \"PATH_AMBIENTE\": \"" + folder + "\"\n    }\n}");
    // Codes without details stay on one line; an unhandled failure carries its error text.
    b = body();
    b["domain_url"] = "*";
    EXPECT_EQ(text(upsert(b)), R"({"Exception": "ILLEGAL_DOMAIN_URL"})");
    json::object u = json::parse(text(upsert_text("[]"))).as_object();
    EXPECT_EQ(u.at("Exception"), "UNHANDLED_EXCEPTION");
    EXPECT_NE(u.at("Details").as_string().find("TypeError: The request body must be a JSON object"),
              std::string::npos);
}

}  // namespace
}  // namespace korvel
