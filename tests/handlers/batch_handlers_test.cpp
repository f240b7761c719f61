// The batch endpoints called directly on a server object, over batch records written into its
// real shared queue; the forwarded cancel goes to an HTTPS stub.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "korvelWS/handlers.hpp"
#include "libcommon/base64.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"
#include "support/https_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::TempDir;

Session session_of(const char* text) {
    return std::make_shared<const json::object>(json::parse(text).as_object());
}

class BatchHandlersTest : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void start(const json::object& extra) {
        auto cfg = korvel::testing::minimal_config(dir.path());
        for (const auto& kv : extra) cfg[kv.key()] = kv.value();
        std::string path = dir.write("config.json", to_json(cfg, 4));
        ::testing::internal::CaptureStdout();
        server.reset();
        // One server at a time: each holds its node's identity.
        server.reset();
        server = std::make_unique<KorvelServer>(std::vector<std::string>{"-c", path});
        ::testing::internal::GetCapturedStdout();
    }
    /// Stores a batch of (tenant, user, session) in the queue, queued under the tenant key "https://t"
    /// unless `extra` gives a "session" of its own.
    void put(const std::string& uuid, const char* status, json::value tenant, json::value user,
             const char* sess, json::object extra = {}, json::value iss = "https://t") {
        json::object b{
            {"uuid", uuid},
            {"session",
             {{"iss", iss},
              {"ses", {{"tenantid", tenant}, {"userid", user}, {"azieid", 1}, {"sessuuid", sess}}}}},
            {"service", {{"lang", "cobol"}, {"_service_json", "/e/svc.json"}}},
            {"status", status},
            {"progress", {{"min", 0}, {"max", 10}, {"value", 4}}},
            {"node_uuid", nullptr},
            {"node_url", nullptr},
            {"end_time", nullptr},
            {"response", nullptr}};
        for (auto& kv : extra) b[kv.key()] = kv.value();
        server->shared_storage().batch_queue_update(b);
    }
    HandlerResult call(Handler h, const Selector& selector, const std::string& body = "{}") {
        return h(*server, HandlerRequest{session, rhost, "/www/x", query, selector, body});
    }
    static std::string text(const HandlerResult& r) { return std::string(std::get<Bytes>(r.body).data); }
    std::string status_in_queue(const std::string& uuid) {
        for (const auto& b : server->read_all_queued_batches())
            if (b.at("uuid") == json::value(uuid)) return std::string(b.at("status").as_string());
        return "";
    }

    TempDir dir;
    std::unique_ptr<KorvelServer> server;
    Session session =
        session_of(R"({"iss": "https://t", "ses": {"tenantid": "t1", "userid": 7, "sessuuid": "s-1"}})");
    std::optional<std::string> rhost = "https://t";
    std::optional<std::string> query;
};

const Selector kList{"korvelws", "batch", "list"};
const Selector kStatus{"korvelws", "batch", "status"};
const Selector kResponse{"korvelws", "batch", "response"};
const Selector kCancel{"korvelws", "batch", "cancel"};

Selector with(Selector s, const std::string& uuid) {
    s.push_back(uuid);
    return s;
}

TEST_F(BatchHandlersTest, WithoutATenantEveryEndpointRefusesTheSession) {
    session = session_of(R"({"iss": "https://t", "ses": {"userid": 7}})");
    for (Handler h : {&do_batch_list, &do_batch_status, &do_batch_response, &do_batch_cancel}) {
        HandlerResult r = call(h, with(kStatus, "u"));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(text(r), R"({"Exception": "INVALID_SESSION"})");
        EXPECT_EQ(r.content_type, "application/json");
    }
}

TEST_F(BatchHandlersTest, ListStatusAndResponseShowOnlyThisSessionsBatches) {
    put("u-done", "finished", "t1", 7, "s-1", {{"response", {{"bytes", base64_encode_mime("hello")}}}});
    put("u-other-session", "scheduled", "t1", 7, "s-2");
    put("u-other-tenant", "scheduled", "t2", 7, "s-1");
    put("u-wait", "scheduled", "t1", 7, "s-1");

    HandlerResult r = call(&do_batch_list, kList);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        text(r),
        R"({"u-done": {"Language": "cobol", "Service": "/e/svc.json", "Status": "finished", )"
        R"("Progress": {"min": 0, "max": 10, "value": 4}}, "u-wait": {"Language": "cobol", )"
        R"("Service": "/e/svc.json", "Status": "scheduled", "Progress": {"min": 0, "max": 10, "value": 4}}})");

    // The UUID from the path and from the body give the same answer; the path wins over the body.
    std::string by_body = text(call(&do_batch_status, kStatus, R"({"batch_uuid": "u-wait"})"));
    EXPECT_EQ(by_body, text(call(&do_batch_status, with(kStatus, "u-wait"), R"({"batch_uuid": "u-done"})")));
    EXPECT_EQ(by_body, R"({"u-wait": {"Language": "cobol", "Service": "/e/svc.json", "Status": "scheduled", )"
                       R"("Progress": {"min": 0, "max": 10, "value": 4}}})");

    struct Case {
        Handler handler;
        const char* method;
    };
    for (const Case& k :
         {Case{&do_batch_status, "do_batch_status"}, Case{&do_batch_response, "do_batch_response"}}) {
        for (const char* uuid : {"u-other-session", "u-other-tenant", "nope", ""}) {
            SCOPED_TRACE(std::string(k.method) + " " + uuid);
            r = call(k.handler, with(kStatus, uuid));
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(text(r),
                      std::string(R"({"Exception": "BATCH_NOT_FOUND", "Method": ")") + k.method + "\"}");
        }
    }

    r = call(&do_batch_response, with(kResponse, "u-done"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r), "hello");
    r = call(&do_batch_response, with(kResponse, "u-wait"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text(r), R"({"Exception": "BATCH_NOT_FINISHED", "Status": "scheduled", )"
                       R"("Progress": {"min": 0, "max": 10, "value": 4}})");

    // The bare path needs a body naming the batch.
    EXPECT_ANY_THROW(call(&do_batch_status, kStatus, "not json"));
    EXPECT_ANY_THROW(call(&do_batch_status, kStatus, R"({"other": 1})"));
}

// A session's "tenantid" and other identifiers are what its issuer wrote: another tenant's issuer
// may write the same. A batch queued under another tenant key is nobody else's.
TEST_F(BatchHandlersTest, BatchesOfAnotherTenantKeyAreNotTheCallersWhateverTheirIdentifiers) {
    const std::string here = server->config().get()->node_uuid;
    put("u-other-done", "finished", "t1", 7, "s-1", {{"response", {{"bytes", base64_encode_mime("secret")}}}},
        "https://other");
    put("u-other-sched", "scheduled", "t1", 7, "s-1", {}, "https://other");
    put("u-other-run", "running", "t1", 7, "s-1", {{"node_uuid", here}}, "https://other");
    put("u-no-iss", "scheduled", "t1", 7, "s-1", {}, nullptr);
    put("u-mine", "scheduled", "t1", 7, "s-1");

    HandlerResult r = call(&do_batch_list, kList);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(text(r)).as_object().size(), 1u) << text(r);
    EXPECT_TRUE(json::parse(text(r)).as_object().contains("u-mine"));
    struct Case {
        Handler handler;
        const char* method;
    };
    for (const char* uuid : {"u-other-done", "u-other-sched", "u-other-run", "u-no-iss"}) {
        for (const Case& k :
             {Case{&do_batch_status, "do_batch_status"}, Case{&do_batch_response, "do_batch_response"},
              Case{&do_batch_cancel, "do_batch_cancel"}}) {
            SCOPED_TRACE(std::string(k.method) + " " + uuid);
            r = call(k.handler, with(kStatus, uuid));
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(text(r),
                      std::string(R"({"Exception": "BATCH_NOT_FOUND", "Method": ")") + k.method + "\"}");
        }
    }
    EXPECT_EQ(status_in_queue("u-other-sched"), "scheduled");
    EXPECT_EQ(status_in_queue("u-other-run"), "running");
    EXPECT_EQ(status_in_queue("u-no-iss"), "scheduled");
    // The owner's own key still reaches them.
    session =
        session_of(R"({"iss": "https://other", "ses": {"tenantid": "t1", "userid": 7, "sessuuid": "s-1"}})");
    EXPECT_EQ(text(call(&do_batch_response, with(kResponse, "u-other-done"))), "secret");
    r = call(&do_batch_cancel, with(kCancel, "u-other-sched"));
    EXPECT_EQ(r.status, 200) << text(r);
    EXPECT_EQ(status_in_queue("u-other-sched"), "cancelled");
}

TEST_F(BatchHandlersTest, DebugModeIndentsAnswersAndTheNotFinishedBody) {
    start({{"kws_debug", true}});
    put("u-wait", "scheduled", "t1", 7, "s-1");
    EXPECT_EQ(text(call(&do_batch_status, with(kStatus, "u-wait"))).find("{\n    \"u-wait\": {\n"), 0u);
    EXPECT_NE(text(call(&do_batch_response, with(kResponse, "u-wait"))).find("\n    \"Status\""),
              std::string::npos);
    EXPECT_EQ(text(call(&do_batch_status, with(kStatus, "nope"))),
              R"({"Exception": "BATCH_NOT_FOUND", "Method": "do_batch_status"})");
}

TEST_F(BatchHandlersTest, CancelChecksTheUserAndTheState) {
    const std::string here = server->config().get()->node_uuid;
    put("u-sched", "scheduled", "t1", 7, "s-2");  // another session of the same user
    put("u-other-user", "scheduled", "t1", 8, "s-1");
    put("u-done", "finished", "t1", 7, "s-1");
    put("u-norunner", "running", "t1", 7, "s-1", {{"node_uuid", here}});

    HandlerResult r = call(&do_batch_cancel, kCancel, R"({"batch_uuid": "u-sched"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r),
              R"({"u-sched": {"Language": "cobol", "Service": "/e/svc.json", "Status": "cancelled", )"
              R"("OldStatus": "scheduled"}})");
    EXPECT_EQ(status_in_queue("u-sched"), "cancelled");

    for (const char* uuid : {"u-sched", "u-other-user", "u-done", "nope", ""}) {
        SCOPED_TRACE(uuid);
        r = call(&do_batch_cancel, with(kCancel, uuid));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(text(r), R"({"Exception": "BATCH_NOT_FOUND", "Method": "do_batch_cancel"})");
    }
    EXPECT_EQ(status_in_queue("u-other-user"), "scheduled");

    // Running here by the queue's word, but no runner of this process has it.
    r = call(&do_batch_cancel, with(kCancel, "u-norunner"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text(r), R"({"Exception": "BATCH_NOT_CANCELLED", "Status": "running"})");
}

TEST_F(BatchHandlersTest, CancelOfABatchOnAnotherNodeIsForwardedAndItsAnswerPassedBack) {
    TempDir stub_dir(true);
    korvel::testing::HttpsStub stub(stub_dir);
    ::setenv("SSL_CERT_FILE", stub.ca_file().c_str(), 1);
    start({{"use_domain_tid", true}, {"node_reqs_timeout", 5}});
    stub.set_routes(
        json::object{{"/www/korvelws/batch/cancel",
                      {{"default", {{"status", 500}, {"body", R"({"from": "the other node"})"}}}}}});
    put("u-far", "running", "t1", 7, "s-1", {{"node_uuid", "another-node"}, {"node_url", stub.url("//")}},
        "http://tenant.example");
    session = session_of(R"({"iss": "http://tenant.example", "ses": {"tenantid": "t1", "userid": 7},
        "auth": {"cookies": {"glsid_a": "c1"}, "headers": {"Authorization": "Bearer x"}}})");

    HandlerResult r = call(&do_batch_cancel, with(kCancel, "u-far"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(text(r), R"({"from": "the other node"})");
    EXPECT_EQ(r.content_type, "application/json");
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("method"), "POST");
    EXPECT_EQ(reqs[0].at("path"), "/www/korvelws/batch/cancel");
    std::string headers = to_json(reqs[0].at("headers"));
    for (const char* h : {R"("Authorization": "Bearer x")", R"("X-Forward-Https": "off")", R"("glsid_a=c1")",
                          R"("tenant.example")"})
        EXPECT_NE(headers.find(h), std::string::npos) << h << " in " << headers;

    // An unreachable node fails the request (the entry answers its generic 500).
    put("u-gone", "running", "t1", 7, "s-1",
        {{"node_uuid", "another-node"}, {"node_url", "https://127.0.0.1:1"}}, "http://tenant.example");
    EXPECT_ANY_THROW(call(&do_batch_cancel, with(kCancel, "u-gone")));
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace korvel
