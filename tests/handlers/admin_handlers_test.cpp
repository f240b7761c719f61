// The admin endpoints called directly: the audience test, the reads, worker control without pools.

#include "handlers/handler_fixture.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::make_session;

class AdminHandlers : public korvel::testing::ServerFixture {
  protected:
    void SetUp() override {
        auto cfg = config();
        cfg["enable_kwsadmin"] = true;
        start(cfg);
        server->node_status().node_storage_update_stats();
        session = make_session(R"({"iss": "https://t", "aud": "urn:kwsadmin"})");
    }
};

const Handler kAdminHandlers[] = {&do_kwsadmin_read_shared, &do_kwsadmin_read_thisnode,
                                  &do_kwsadmin_read_allnodes, &do_kwsadmin_worker_restart,
                                  &do_kwsadmin_worker_graceful};

TEST_F(AdminHandlers, EveryEndpointRefusesASessionOfAnotherAudience) {
    for (const char* s : {R"({"aud": "urn:palvows", "ses": {"tenantid": "t1"}})", R"({"iss": "x"})",
                          R"({"aud": ["urn:kwsadmin"]})", R"({"aud": "urn:kwsadmin "})"}) {
        SCOPED_TRACE(s);
        session = make_session(s);
        for (Handler h : kAdminHandlers) {
            HandlerResult r = call(h, {"kwsadmin", "x", "y"});
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(text(r), R"({"Exception": "INVALID_SESSION"})");
            EXPECT_EQ(r.content_type, "application/json");
        }
    }
}

TEST_F(AdminHandlers, ReadsShowTheSharedFolderWhole) {
    std::ofstream(shared_folder() + "/kws_stats_b.json")
        << R"({"b": {"node_url": "https://b/", "batches": []}})";
    json::object all =
        json::parse(text(call(&do_kwsadmin_read_allnodes, {"kwsadmin", "read", "allnodes"}))).as_object();
    EXPECT_EQ(to_json(all.at("b")), R"({"node_url": "https://b/", "batches": []})");
    EXPECT_EQ(all.at(server->config().get()->node_uuid).at("node_url").as_string(),
              server->config().get()->node_url);

    HandlerResult me = call(&do_kwsadmin_read_thisnode, {"kwsadmin", "read", "thisnode"});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(text(me), korvel::testing::slurp(server->shared_storage().thispath()));
    // Every admin path is listed in this node's record, in the table's order.
    json::value mine = json::parse(text(me));
    const json::object& paths = mine.at(server->config().get()->node_uuid).at("registered_path").as_object();
    std::vector<std::string> admin;
    for (const auto& kv : paths)
        if (kv.key().starts_with("/kwsadmin/")) admin.emplace_back(kv.key());
    EXPECT_EQ(admin, (std::vector<std::string>{"/kwsadmin/read/shared", "/kwsadmin/read/thisnode",
                                               "/kwsadmin/read/allnodes", "/kwsadmin/worker/restart",
                                               "/kwsadmin/worker/graceful", "/kwsadmin/tenant/upsert",
                                               "/kwsadmin/tenant/delete"}));

    // The queue file whole; one that does not parse reads as an empty object.
    EXPECT_EQ(text(call(&do_kwsadmin_read_shared, {"kwsadmin", "read", "shared"})),
              korvel::testing::slurp(shared_folder() + "/kws_shared.json"));
    std::ofstream(shared_folder() + "/kws_shared.json") << "garbled";
    EXPECT_EQ(text(call(&do_kwsadmin_read_shared, {"kwsadmin", "read", "shared"})), "{}");
}

TEST_F(AdminHandlers, WorkerControlWithoutPoolsAnswersAndDoesNothing) {
    HandlerResult r = call(&do_kwsadmin_worker_restart, {"kwsadmin", "worker", "restart"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r), R"({"Response": "OK", "Operation": "WORKER_RESTART"})");
    r = call(&do_kwsadmin_worker_graceful, {"kwsadmin", "worker", "graceful"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r), R"({"Response": "OK", "Operation": "WORKER_GRACEFUL"})");
}

}  // namespace
}  // namespace korvel
