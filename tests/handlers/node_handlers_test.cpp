// The node status record and the node endpoints over real status files in the shared folder.

#include <boost/json/parse.hpp>

#include "handlers/handler_fixture.hpp"
#include "libcommon/errors.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::make_session;

// Fixture that starts the server and writes this node's status record with
// node_storage_update_stats, so the shared folder holds the node's own file before each test.
class NodeHandlers : public korvel::testing::ServerFixture {
  protected:
    void SetUp() override {
        start(config());
        server->node_status().node_storage_update_stats();
    }
    std::string self() const { return server->config().get()->node_uuid; }
};

TEST_F(NodeHandlers, TheStatusRecordHoldsEveryKeyInOrderAndEveryRoute) {
    // thispath is this node's status file. It holds one record, keyed by the node uuid.
    json::object file = json::parse(korvel::testing::slurp(server->shared_storage().thispath())).as_object();
    ASSERT_EQ(file.size(), 1u);
    const json::object& r = file.at(self()).as_object();
    std::vector<std::string> keys;
    // boost::json::object keeps insertion order, so the key list checks that the record's keys are
    // written in alphabetical order.
    for (const auto& kv : r) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"life_uuid", "node_url", "node_uuid", "registered_path",
                                              "start_time", "sys_boot_time", "version"}));
    EXPECT_EQ(r.at("node_url").as_string(), server->config().get()->node_url);
    EXPECT_EQ(r.at("life_uuid").as_string(), server->identity().life_uuid);
    EXPECT_TRUE(r.at("start_time").is_double());
    EXPECT_LE(r.at("sys_boot_time").as_double(), r.at("start_time").as_double());
    EXPECT_EQ(r.at("version"), 20230200);
    // Admin switched off: no "/kwsadmin/" path.
    EXPECT_EQ(
        to_json(r.at("registered_path")),
        R"({"/palvows": "do_palvows", "/korvelws/node/version": "do_node_version", )"
        R"("/korvelws/node/list": "do_node_list", "/korvelws/node/ping": "do_node_ping", )"
        R"("/korvelws/batch/list": "do_batch_list", "/korvelws/batch/status": "do_batch_status", )"
        R"("/korvelws/batch/response": "do_batch_response", "/korvelws/batch/cancel": "do_batch_cancel", )"
        R"("/korvelws/whoami": "do_whoami", "/korvelws/readenv": "do_readenv", "/korvelws/proxy": "do_proxy"})");
}

// The version is the lowest one found among the status files. A string is trimmed and converted: "
// 20230150 " becomes 20230150, and "-7" becomes -7. A double is truncated: 20230100.9 becomes
// 20230100. Records without a version, files that do not parse, and empty files are skipped.
TEST_F(NodeHandlers, VersionIsTheClusterMinimum) {
    struct Case {
        const char* other;  // the other node's status file
        const char* want;
    };
    const Case cases[] = {
        {R"({"b": {"version": 20230100}})", R"({"version": 20230100})"},
        {R"({"b": {"version": 20240000}})", R"({"version": 20230200})"},
        {R"({"b": {"version": " 20230150 "}})", R"({"version": 20230150})"},
        {R"({"b": {"version": "-7"}})", R"({"version": -7})"},
        {R"({"b": {"version": 20230100.9}})", R"({"version": 20230100})"},
        {R"({"b": {"node_uuid": "b"}})", R"({"version": 20230200})"},  // no version: left out
        {"not json at all", R"({"version": 20230200})"},               // does not parse: left out
        {"", R"({"version": 20230200})"},                              // a node still starting
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other);
        // Each case overwrites b's file, so only this node and b are compared.
        write_status("b", c.other);
        HandlerResult r = call(&do_node_version, {"korvelws", "node", "version"});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(text(r), c.want);
    }
}

TEST_F(NodeHandlers, AVersionThatCannotBeConvertedFailsTheHandler) {
    for (const char* bad : {R"("2023a")", R"("")", R"("1.5")", "null", "{}", "[1]", "true"}) {
        SCOPED_TRACE(bad);
        write_status("b", std::string(R"({"b": {"version": )") + bad + "}}");
        // Values that cannot be converted make the handler throw KorvelError rather than answer
        // with a status.
        EXPECT_THROW(call(&do_node_version, {"korvelws", "node", "version"}), KorvelError);
    }
    // No record with a version at all.
    write_status("b", "{}");
    // This node's own file is overwritten with a record that has no version, and b holds "{}", so
    // no version is left at all.
    write_status(self(), R"({"x": {"node_uuid": "x"}})");
    EXPECT_THROW(call(&do_node_version, {"korvelws", "node", "version"}), ValueError);
}

TEST_F(NodeHandlers, ListHidesNodeUrlAndBatches) {
    // The list drops node_url and batches from each record. The garbled file of "c" is left out,
    // which leaves two nodes.
    write_status("b", R"({"b": {"node_url": "https://b/", "node_uuid": "b", "batches": [1], "version": 1}})");
    write_status("c", "garbled");
    HandlerResult r = call(&do_node_list, {"korvelws", "node", "list"});
    ASSERT_EQ(r.status, 200);
    json::object nodes = json::parse(text(r)).as_object();
    ASSERT_EQ(nodes.size(), 2u) << text(r);
    EXPECT_EQ(to_json(nodes.at("b")), R"({"node_uuid": "b", "version": 1})");
    const json::object& me = nodes.at(self()).as_object();
    EXPECT_FALSE(me.contains("node_url"));
    for (const char* k :
         {"life_uuid", "node_uuid", "registered_path", "start_time", "sys_boot_time", "version"})
        EXPECT_TRUE(me.contains(k)) << k;
    // The file itself keeps what the list hides.
    EXPECT_NE(korvel::testing::slurp(shared_folder() + "/kws_stats_b.json").find("node_url"),
              std::string::npos);
}

// For each session whose "ses" holds no tenantid string, version and list answer 500 with
// INVALID_SESSION. Ping ignores the session. The third segment "x" does not change the outcome.
TEST_F(NodeHandlers, VersionAndListNeedATenantPingDoesNot) {
    for (const char* s :
         {R"({"iss": "x"})", R"({"ses": {}})", R"({"ses": {"tenantid": null}})", R"({"ses": 5})"}) {
        SCOPED_TRACE(s);
        session = make_session(s);
        for (Handler h : {&do_node_version, &do_node_list}) {
            HandlerResult r = call(h, {"korvelws", "node", "x"});
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(text(r), R"({"Exception": "INVALID_SESSION"})");
        }
        EXPECT_EQ(call(&do_node_ping, {"korvelws", "node", "ping"}).status, 200);
    }
}

// No SetUp override here, so each test configures and starts its own server.
class NodeHandlersDebug : public korvel::testing::ServerFixture {};

// With kws_debug, version and list are indented by four spaces, while ping stays on one line.
TEST_F(NodeHandlersDebug, VersionAndListAreIndentedPingIsNot) {
    auto cfg = config();
    cfg["kws_debug"] = true;
    start(cfg);
    server->node_status().node_storage_update_stats();
    EXPECT_EQ(text(call(&do_node_version, {"korvelws", "node", "version"})),
              "{\n    \"version\": 20230200\n}");
    EXPECT_EQ(text(call(&do_node_list, {"korvelws", "node", "list"})).substr(0, 6), "{\n    ");
    EXPECT_EQ(text(call(&do_node_ping, {"korvelws", "node", "ping"})).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace korvel
