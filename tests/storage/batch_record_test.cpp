// The batch record as an asynchronous service call queues it.

#include "libstorage/batch_record.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "libcommon/base64.hpp"
#include "storage/storage_fixture.hpp"

namespace korvel {
namespace {

namespace json = boost::json;

TEST(BatchRecord, EveryKeyInItsOrderAndScheduled) {
    const json::object service{{"lang", "cobol"}, {"program", "PAY"}, {"batch-maxvalue", 250}};
    const json::object session{{"iss", "acme"},
                               {"ses", json::object{{"tenantid", "T"}, {"userid", "U"}}},
                               {"auth", json::object{{"bearer", "tok"}}}};
    const json::object resenv{{"PATH_AMBIENTE", "/srv/prod"}};
    const std::vector<std::string> selector{"palvows", "prod", "start", "pay"};
    const std::string body(100, 'b');
    json::object b = make_batch_record(service, session, "/palvows/prod/start/pay", selector, body, resenv);

    std::vector<std::string> keys;
    for (const auto& kv : b) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "session", "service", "path", "selector", "request",
                                              "resenv", "status", "progress", "start_time", "node_url",
                                              "node_uuid", "node_life", "exception", "traceback", "end_time",
                                              "retcode", "response"}));
    // A time-based UUID in its canonical form.
    EXPECT_TRUE(
        std::regex_match(std::string(b.at("uuid").as_string()),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(b.at("session"), session);
    EXPECT_EQ(b.at("service"), service);
    EXPECT_EQ(b.at("path"), "/palvows/prod/start/pay");
    EXPECT_EQ(b.at("selector"), (json::array{"palvows", "prod", "start", "pay"}));
    EXPECT_EQ(b.at("request"), (json::object{{"content-type", "application/json"},
                                             {"encoding", "utf-8"},
                                             {"bytes", base64_encode_mime(body)}}));
    EXPECT_EQ(b.at("resenv"), resenv);
    EXPECT_EQ(b.at("status"), "scheduled");
    EXPECT_EQ(b.at("progress"), (json::object{{"min", 0}, {"max", 250}, {"value", -1}}));
    for (const char* k : {"start_time", "node_url", "node_uuid", "node_life", "exception", "traceback",
                          "end_time", "retcode", "response"})
        EXPECT_TRUE(b.at(k).is_null()) << k;

    // Two records are two batches; a descriptor without a maximum gives a null one.
    json::object other = make_batch_record(json::object{}, session, "/p", {}, "", json::object{});
    EXPECT_NE(other.at("uuid"), b.at("uuid"));
    EXPECT_EQ(other.at("progress"), (json::object{{"min", 0}, {"max", nullptr}, {"value", -1}}));
    EXPECT_EQ(other.at("request").at("bytes"), "");
}

class BatchRecordQueue : public testing::StorageFixture {};

// A record made here is one that the queue accepts and hands out as stored.
TEST_F(BatchRecordQueue, TheQueueTakesItAsMade) {
    open();
    json::object session{{"ses", json::object{{"tenantid", "T"}, {"userid", "U"}, {"azieid", "A"}}}};
    json::object b = make_batch_record(json::object{{"batch-maxvalue", 10}}, session, "/p", {"p"}, "{}", {});
    ASSERT_TRUE(storage->batch_queue_append(b));
    std::optional<json::object> got = storage->batch_queue_acquire("life");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("uuid"), b.at("uuid"));
    EXPECT_EQ(got->at("status"), "running");
    EXPECT_EQ(got->at("request"), b.at("request"));
}

}  // namespace
}  // namespace korvel
