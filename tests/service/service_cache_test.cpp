#include "libservice/service_cache.hpp"

#include <gtest/gtest.h>

#include "libcommon/timed_cache.hpp"
#include "service/service_fixture.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using testing::ServiceFixture;

const std::string kGood = R"({"program": "A", "encoding": "utf-8", "lang": "cobol", "wait": true})";
const std::string kOther = R"({"program": "B", "encoding": "utf-8", "lang": "cobol", "wait": true})";

std::string last_line(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    auto p = t.rfind('\n');
    return p == std::string::npos ? t : t.substr(p + 1);
}

TEST(ServiceCache, HitServesTheStoredRecordUntilItsLifetimeEnds) {
    ServiceFixture f(false, 300);
    ServiceCache cache;
    std::string path = f.put("svc.json", kGood);
    const double t0 = 1'000'000;

    ServiceLookup first = cache.get(*f.config->get(), f.amb, "svc.json", t0);
    ASSERT_TRUE(first.service);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.service->at("program"), "A");

    // Changed, and even removed, the file is not read again while the entry lives; the last
    // moment of its life is stored + res_timeout itself.
    f.put("svc.json", kOther);
    for (double later : {t0 + 1, t0 + 300}) {
        ServiceLookup again = cache.get(*f.config->get(), f.amb, "svc.json", later);
        EXPECT_EQ(again.service, first.service);
    }
    std::filesystem::remove(path);
    EXPECT_EQ(cache.get(*f.config->get(), f.amb, "svc.json", t0 + 299).service, first.service);

    // The key is the normalised path: other spellings of the same file share its entry.
    f.put("svc.json", kOther);
    for (const char* spelling : {"/svc.json", "q1/../x/../svc.json", "./svc.json"})
        EXPECT_EQ(cache.get(*f.config->get(), f.amb, spelling, t0 + 1).service, first.service) << spelling;
    EXPECT_EQ(cache.cached_service().size(), 1u);

    ServiceLookup expired = cache.get(*f.config->get(), f.amb, "svc.json", t0 + 300.5);
    ASSERT_TRUE(expired.service);
    EXPECT_EQ(expired.service->at("program"), "B");
}

TEST(ServiceCache, FailuresAreNotStored) {
    ServiceFixture f;
    ServiceCache cache;
    const double t0 = 2'000'000;

    ServiceLookup missing = cache.get(*f.config->get(), f.amb, "svc.json", t0);
    EXPECT_FALSE(missing.service);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(last_line(*missing.error), "RuntimeError: JSON_NOT_FOUND");

    f.put("svc.json", std::string(5000, ' '));
    ServiceLookup too_big = cache.get(*f.config->get(), f.amb, "svc.json", t0 + 1);
    ASSERT_TRUE(too_big.error);
    EXPECT_EQ(last_line(*too_big.error),
              "InvalidServiceDescriptor: The service file '" + f.amb + "/svc.json' is too big");
    // Trace lines come first and say where the failure arose.
    EXPECT_NE(too_big.error->find("service_descriptor.cpp"), std::string::npos) << *too_big.error;
    EXPECT_EQ(cache.cached_service().size(), 0u);

    f.put("svc.json", kGood);
    ServiceLookup good = cache.get(*f.config->get(), f.amb, "svc.json", t0 + 2);
    ASSERT_TRUE(good.service);
    EXPECT_FALSE(good.error);
    EXPECT_EQ(cache.cached_service().size(), 1u);
}

TEST(ServiceCache, PathsFromARecordMustBeTexts) {
    ServiceFixture f;
    ServiceCache cache;
    f.put("svc.json", kGood);
    struct Case {
        json::value amb, path;
        std::string error;  // empty: found
    } cases[] = {
        {json::value(f.amb), json::value("svc.json"), ""},
        {json::value(nullptr), json::value("svc.json"), "Invalid 'path_ambiente' datatype"},
        {json::value(3), json::value(nullptr), "Invalid 'path_ambiente' datatype"},
        {json::value(f.amb), json::value(json::array{}), "Invalid 'path_json' datatype"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ServiceLookup r = cache.get_by_values(*f.config->get(), c.amb, c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(r.service);
            EXPECT_FALSE(r.error);
        } else {
            EXPECT_FALSE(r.service);
            EXPECT_EQ(r.error.value_or(""), c.error);
        }
    }
}

TEST(ServiceCache, SweepDropsOnlyStaleEntries) {
    ServiceFixture f;
    ServiceCache cache;
    f.put("a.json", kGood);
    f.put("b.json", kGood);
    cache.get(*f.config->get(), f.amb, "a.json", 100);
    cache.get(*f.config->get(), f.amb, "b.json", 200);
    EXPECT_EQ(cache.cached_service().sweep(ServiceCache::lifetime(*f.config->get()), 450), 1u);
    EXPECT_FALSE(cache.cached_service().lookup({f.amb, "a.json"}));
    EXPECT_TRUE(cache.cached_service().lookup({f.amb, "b.json"}));
}

}  // namespace
}  // namespace korvel
