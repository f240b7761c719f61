// readenv over a real resource database, and the proxy against a real local HTTPS stub.

#include <cstdlib>

#include "handlers/handler_fixture.hpp"
#include "libcommon/errors.hpp"
#include "support/https_stub.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::HttpsStub;
using korvel::testing::make_session;

class Readenv : public korvel::testing::ServerFixture {
  protected:
    // With `with_cobol` false, the same worker entry goes under "shell", so no "cobol" worker
    // exists, which the KeyError test relies on.
    json::object readenv_config(bool with_cobol = true) {
        dir.write("resources.json", R"({"tid:https://t": {"env:prod": {
            "start:*": {"urn:base": {"cls": "env", "data": {"BASE": "b"}}},
            "start:s1": {"urn:s": {"cls": "env", "data": {"START_VAR": "s1"}}}}}})");
        auto cfg = config();
        cfg["resources_db"] = dir.file("resources.json");
        // The worker is disabled and its command is /bin/false; only its `variables` are read, and
        // they come back as the answer's "config".
        auto cobol = korvel::testing::worker_entry({"/bin/false"}, {}, /*enabled=*/false);
        cobol["variables"] = json::object{{"COBDIR", "/opt/cob"}};
        cfg["kws_workers"] = with_cobol ? json::object{{"cobol", cobol}} : json::object{{"shell", cobol}};
        return cfg;
    }
};

TEST_F(Readenv, AnswersTheCobolVariablesAndTheEnvironment) {
    start(readenv_config());
    // Segments four and five name the environment and the start; "resenv" merges the data of
    // "start:*" with that of "start:s1".
    HandlerResult r = call(&do_readenv, {"korvelws", "readenv", "prod", "s1"});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    json::object answer = json::parse(text(r)).as_object();
    EXPECT_EQ(to_json(answer.at("config")), R"({"COBDIR": "/opt/cob"})");
    EXPECT_EQ(answer.at("resenv").at("BASE"), "b");
    EXPECT_EQ(answer.at("resenv").at("START_VAR"), "s1");

    // The start "*" gives only the base entry, so START_VAR is absent.
    answer = json::parse(text(call(&do_readenv, {"korvelws", "readenv", "prod", "*"}))).as_object();
    EXPECT_EQ(answer.at("resenv").at("BASE"), "b");
    EXPECT_FALSE(answer.at("resenv").as_object().contains("START_VAR"));
}

TEST_F(Readenv, WrongSegmentsAnswer400AndUnknownNamesFail) {
    start(readenv_config());
    for (const Selector& s :
         {Selector{"korvelws", "readenv", "prod"}, Selector{"korvelws", "readenv", "prod", "s1", "x"}}) {
        HandlerResult r = call(&do_readenv, s);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(text(r), "");
        EXPECT_EQ(r.content_type, "text/html");
    }
    EXPECT_THROW(call(&do_readenv, {"korvelws", "readenv", "nope", "s1"}), InvalidResourceKey);
    EXPECT_THROW(call(&do_readenv, {"korvelws", "readenv", "prod", "nope"}), InvalidResourceKey);
    session = make_session(R"({"iss": "https://other", "ses": {"tenantid": "t1"}})");
    EXPECT_THROW(call(&do_readenv, {"korvelws", "readenv", "prod", "s1"}), InvalidResourceKey);
}

TEST_F(Readenv, WithoutACobolWorkerItFails) {
    start(readenv_config(/*with_cobol=*/false));
    EXPECT_THROW(call(&do_readenv, {"korvelws", "readenv", "prod", "s1"}), KeyError);
}

TEST_F(Readenv, TheHostKeyNamesTheTenantWhenDomainTidIsSet) {
    auto cfg = readenv_config();
    cfg["use_domain_tid"] = true;
    start(cfg);
    session = make_session(R"({"iss": "https://other", "ses": {"tenantid": "t1"}})");
    EXPECT_EQ(call(&do_readenv, {"korvelws", "readenv", "prod", "s1"}).status, 200);
    rhost = "https://other";
    EXPECT_THROW(call(&do_readenv, {"korvelws", "readenv", "prod", "s1"}), InvalidResourceKey);
}

// One stub for the whole suite: it answers by path as the routes file says.
class Proxy : public korvel::testing::ServerFixture {
  protected:
    // One stub serves the whole suite; it and its folder are held by raw static pointers and
    // deleted in TearDownTestSuite. "/slow" waits 3 seconds before it answers.
    static void SetUpTestSuite() {
        stub_dir = new korvel::testing::TempDir(true);
        stub = new HttpsStub(*stub_dir);
        ::setenv("SSL_CERT_FILE", stub->ca_file().c_str(), 1);
        stub->set_routes(json::object{
            {"/ok", {{"default", {{"status", 200}, {"body", R"({"remote": true})"}}}}},
            {"/err", {{"default", {{"status", 418}, {"body", "teapot"}}}}},
            {"/big", {{"default", {{"status", 200}, {"body", std::string(5000, 'x')}}}}},
            {"/slow", {{"delay", 3}, {"default", {{"status", 200}, {"body", "late"}}}}},
        });
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        delete stub;
        delete stub_dir;
    }
    void SetUp() override {
        stub->clear_requests();
        auto entry = [](const std::string& url, const char* method, double timeout = 5) {
            return json::object{{"url", url}, {"method", method}, {"timeout", timeout}};
        };
        auto cfg = config();
        cfg["max_response_size"] = 4096;
        cfg["kws_proxies"] = json::object{
            {"https://t",
             {{"ok", entry(stub->url("/ok"), "POST")},
              {"q", entry(stub->url("/ok?a=1"), "PUT")},
              {"err", entry(stub->url("/err"), "GET")},
              {"big", entry(stub->url("/big"), "GET")},
              {"slow", entry(stub->url("/slow"), "GET", 0.5)},
              {"broken", json::object{{"url", stub->url("/ok")}, {"method", "GET"}}},
              {"clear", entry("http" + stub->url("/ok").substr(5), "GET")}}},
            {"*", {{"star", entry(stub->url("/ok"), "DELETE")}, {"ok", entry(stub->url("/star"), "GET")}}},
        };
        start(cfg);
        // The session's auth block holds the credentials the proxy forwards: the cookie as
        // "glsid_1=c1" and the Authorization header as it is.
        session = make_session(R"({"iss": "https://t", "ses": {"tenantid": "t1"},
            "auth": {"cookies": {"glsid_1": "c1"}, "headers": {"Authorization": "Bearer tok"}}})");
    }
    HandlerResult proxy(const std::string& name, const std::string& body = "{}") {
        // The proxy name is the third segment of the selector.
        return call(&do_proxy, {"korvelws", "proxy", name}, body);
    }
    static korvel::testing::TempDir* stub_dir;
    static HttpsStub* stub;
};
korvel::testing::TempDir* Proxy::stub_dir = nullptr;
HttpsStub* Proxy::stub = nullptr;

TEST_F(Proxy, ForwardsMethodQueryBodyAndCredentials) {
    struct Case {
        const char* name;
        std::optional<std::string> query;
        const char* method;
        const char* path;
    };
    // A null query and an empty query both forward no "?". A non-empty query is appended with "?",
    // or with "&" after the entry's own "a=1".
    const Case cases[] = {
        {"ok", std::nullopt, "POST", "/ok"},      {"ok", "", "POST", "/ok"},
        {"ok", "x=2&y=3", "POST", "/ok?x=2&y=3"}, {"q", "x=2", "PUT", "/ok?a=1&x=2"},
        {"q", std::nullopt, "PUT", "/ok?a=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.query.value_or("<none>"));
        stub->clear_requests();
        query = c.query;
        HandlerResult r = proxy(c.name, R"({"p": 1})");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(text(r), R"({"remote": true})");
        // The answer is tagged application/json whatever the remote sent.
        EXPECT_EQ(r.content_type, "application/json");
        auto seen = stub->requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].at("method"), c.method);
        EXPECT_EQ(seen[0].at("path"), c.path);
        EXPECT_EQ(seen[0].at("body"), R"({"p": 1})");
        EXPECT_EQ(seen[0].at("headers").at("Authorization"), "Bearer tok");
        EXPECT_EQ(seen[0].at("headers").at("Cookie"), "glsid_1=c1");
    }
}

TEST_F(Proxy, TheRemoteStatusAndBodyComeBackAsTheyAre) {
    HandlerResult r = proxy("err");
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(text(r), "teapot");
    // The body is not JSON, yet the answer is still tagged application/json.
    EXPECT_EQ(r.content_type, "application/json");
}

TEST_F(Proxy, AHostMapDoesNotFallBackTheStarMapServesOtherHosts) {
    struct Case {
        std::optional<std::string> host;
        const char* name;
        int status;
        const char* path;  // where the stub saw it, when forwarded
    };
    const Case cases[] = {
        {"https://t", "star", 404, nullptr},    // its own map lacks the name: no fallback
        {"https://t", "ok", 200, "/ok"},        // its own map wins over "*"
        {"https://other", "star", 200, "/ok"},  // no map of its own: "*"
        {"https://other", "ok", 404, "/star"},  // "*" entry, the stub answers 404
        {std::nullopt, "star", 200, "/ok"},     // no Host header: "*"
        {"https://t", "unknown", 404, nullptr}, {"https://other", "unknown", 404, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.value_or("<null>") + " " + c.name);
        stub->clear_requests();
        rhost = c.host;
        HandlerResult r = proxy(c.name);
        EXPECT_EQ(r.status, c.status);
        auto seen = stub->requests();
        if (c.path) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].at("path"), c.path);
        } else {
            EXPECT_TRUE(seen.empty());
            // A name that does not resolve is answered with 404 and "{}", and no request reaches
            // the stub.
            EXPECT_EQ(text(r), "{}");
            EXPECT_EQ(r.content_type, "application/json");
        }
    }
}

TEST_F(Proxy, RefusalsWrongSegmentsOversizedSlowAndBrokenEntries) {
    for (const Selector& s : {Selector{"korvelws", "proxy"}, Selector{"korvelws", "proxy", "ok", "x"}}) {
        HandlerResult r = call(&do_proxy, s);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(text(r), "");
        EXPECT_EQ(r.content_type, "text/html");
    }
    // 5000 bytes against a limit of 4096: refused, not held.
    EXPECT_THROW(proxy("big"), OSError);
    // The entry's own time-out (0.5 s) against a stub that waits 3 s; the client's default of
    // 5 s would have waited for the answer.
    EXPECT_THROW(proxy("slow"), OSError);
    // An entry without a timeout fails on lookup, before anything is sent.
    EXPECT_THROW(proxy("broken"), KeyError);
    // The session's credentials never travel over a clear connection.
    stub->clear_requests();
    // ValueError is thrown before any connection, so the stub records nothing.
    EXPECT_THROW(proxy("clear"), ValueError);
    EXPECT_TRUE(stub->requests().empty());
}

TEST_F(Proxy, WithoutAProxyTableEveryNameIs404) {
    // The base configuration has no kws_proxies, so every name is unknown.
    auto cfg = config();
    start(cfg);
    HandlerResult r = proxy("ok");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(text(r), "{}");
}

}  // namespace
}  // namespace korvel
