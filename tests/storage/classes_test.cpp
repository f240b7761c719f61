// The queue's semantics, operation for operation, on both storage classes: "files" on a
// folder and "postgres" on a real PostgreSQL server (one per test binary, a schema per test).
// Only the storage interface is used, so that each case means the same for both.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "libcommon/child_process.hpp"
#include "libcommon/errors.hpp"
#include "storage/storage_fixture.hpp"
#include "support/postgres_server.hpp"

namespace korvel {
namespace {

using namespace korvel::testing;
using Clock = std::chrono::steady_clock;

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool wait_for(const std::function<bool()>& cond, double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

class ClassesTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override { open(); }

    bool postgres() const { return GetParam() == "postgres"; }

    /// The storage setting of a fresh, empty queue of this class.
    json::object fresh_setting() {
        if (postgres()) return json::object{{"cls", "postgres"}, {"dsn", shared_postgres().fresh_dsn()}};
        return json::object{{"cls", "files"}, {"path", dir.file("shared-" + std::to_string(++folders_))}};
    }
    /// A new storage on a fresh queue (or on `setting`), its configuration adjusted by `edit`.
    void open(const std::function<void(json::object&)>& edit = {}) {
        storage.reset();
        setting = fresh_setting();
        config_json = minimal_config(dir.path());
        config_json["shared_storage"] = setting;
        if (edit) edit(config_json);
        config = std::make_unique<KorvelConfig>(dir.write("config.json", to_json(config_json)));
        storage = another(*config);
    }
    std::unique_ptr<BaseStorage> another(KorvelConfig& c) {
        auto s = get_shared_storage(c, StorageOptions{.lock_timeout = 10});
        s->set_logger([this](const std::vector<std::string>& messages, const LogOpts&) {
            std::lock_guard lk(log_mutex);
            lines.insert(lines.end(), messages.begin(), messages.end());
        });
        return s;
    }
    /// A configuration of another node on the same queue.
    std::unique_ptr<KorvelConfig> node_config(const std::string& node) {
        json::object c = config_json;
        c["node_uuid"] = node;
        c["node_url"] = "https://" + node + ".example/";
        return std::make_unique<KorvelConfig>(dir.write("config-" + node + ".json", to_json(c)));
    }
    void configure(const std::function<void(json::object&)>& edit) {
        config->update(edit);
        edit(config_json);
    }
    void set_limits(const std::string& group, std::int64_t user, std::int64_t tenant, std::int64_t server) {
        configure([&](json::object& c) {
            if (!c["batch_limits"].is_object()) c["batch_limits"] = json::object{};
            c["batch_limits"].as_object()[group] =
                json::object{{"user", user}, {"tenant", tenant}, {"server", server}};
        });
    }
    /// A fresh queue holding `batches`, in order.
    void put(const json::array& batches) {
        const json::object keep = config_json;
        open([&](json::object& c) {
            json::value fresh = c["shared_storage"];
            c = keep;
            c["shared_storage"] = fresh;
        });
        for (const auto& b : batches) storage->batch_queue_update(b.as_object());
        clear_log();
    }
    json::array queue() { return storage->read_shared().at("batch_queue").as_array(); }
    const json::object& find(const json::array& q, std::string_view uuid) const {
        for (const auto& b : q)
            if (b.at("uuid").as_string() == uuid) return b.as_object();
        throw std::runtime_error("no batch " + std::string(uuid));
    }
    std::string node_uuid() const { return config->get()->node_uuid; }
    std::vector<std::string> log_lines() {
        std::lock_guard lk(log_mutex);
        return lines;
    }
    bool logged(const std::string& line) {
        auto l = log_lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    void clear_log() {
        std::lock_guard lk(log_mutex);
        lines.clear();
    }

    TempDir dir;
    std::string memory_;  ///< a folder in memory, removed by the test that made it
    int folders_ = 0;
    json::object setting;
    json::object config_json;
    std::unique_ptr<KorvelConfig> config;
    std::unique_ptr<BaseStorage> storage;
    std::mutex log_mutex;
    std::vector<std::string> lines;
};

json::array scheduled(int n, const char* tenant, const char* user) {
    json::array a;
    for (int i = 0; i < n; ++i)
        a.push_back(make_batch(std::string(tenant) + user + std::to_string(i), tenant, user));
    return a;
}

json::array join(std::initializer_list<json::array> parts) {
    json::array out;
    for (const auto& p : parts)
        for (const auto& b : p) out.push_back(b);
    return out;
}

TEST_P(ClassesTest, ScheduleLimitsOnAppend) {
    struct Case {
        const char* name;
        std::int64_t user, tenant, server;
        json::array queue;
        const char* tenant_of_new;
        const char* user_of_new;
        bool accepted;
        std::string line;
    } cases[] = {
        {"16th of one user accepted", 16, 64, 0, scheduled(15, "A", "u"), "A", "u", true, ""},
        {"17th of one user refused", 16, 64, 0, scheduled(16, "A", "u"), "A", "u", false,
         "WARNING: User batch limits exceeded (16) for user 'u' azie 'AZ1'"},
        {"another user of the same tenant goes on", 16, 64, 0, scheduled(16, "A", "u"), "A", "v", true, ""},
        {"tenant limit refuses its own tenant", 0, 2, 0, scheduled(2, "A", "u"), "A", "w", false,
         "WARNING: Tenant batch limits exceeded (2) for tenant 'A'"},
        {"tenant limit spares other tenants", 0, 2, 0, scheduled(2, "A", "u"), "B", "u", true, ""},
        {"server limit over every tenant", 0, 0, 3, join({scheduled(2, "A", "u"), scheduled(1, "B", "v")}),
         "C", "x", false, "PANIC: Too many scheduled batches on this server"},
        {"only scheduled batches count", 1, 1, 1,
         json::array{make_batch("f", "A", "u", "finished"), make_batch("r", "A", "u", "running")}, "A", "u",
         true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_limits("scheduled", c.user, c.tenant, c.server);
        put(c.queue);
        EXPECT_EQ(storage->batch_queue_append(make_batch("new", c.tenant_of_new, c.user_of_new)), c.accepted);
        json::array q = queue();
        EXPECT_EQ(q.size(), c.queue.size() + (c.accepted ? 1 : 0));
        if (c.accepted) {
            EXPECT_EQ(q.back().at("uuid"), "new");
        }
        EXPECT_EQ(log_lines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_P(ClassesTest, ATenantsScheduledBytesAreBounded) {
    set_limits("scheduled", 0, 0, 0);
    auto big = [](const std::string& uuid, const char* tenant) {
        json::object b = make_batch(uuid, tenant, "u");
        b["request"].as_object()["bytes"] = std::string(1000, 'A');
        return b;
    };
    const auto one = static_cast<std::int64_t>(to_json(big("x0", "A")).size());
    configure([&](json::object& c) { c["batch_sched_bytes"] = 3 * one + one / 2; });
    for (const char* u : {"a1", "a2", "a3"}) EXPECT_TRUE(storage->batch_queue_append(big(u, "A")));
    EXPECT_FALSE(storage->batch_queue_append(big("a4", "A")));
    EXPECT_TRUE(logged("WARNING: Tenant scheduled bytes exceeded (" + std::to_string(3 * one + one / 2) +
                       ") for tenant 'A'"));
    EXPECT_TRUE(storage->batch_queue_append(big("b1", "B")));
    storage->batch_queue_update(json::object{{"uuid", "a1"}, {"status", "finished"}, {"end_time", now()}});
    EXPECT_TRUE(storage->batch_queue_append(big("a4", "A")));
}

TEST_P(ClassesTest, AcquireChoosesFairlyWithinTheRunningLimits) {
    auto s = [](const char* id, const char* tenant, const char* user) {
        return make_batch(id, tenant, user);
    };
    auto r = [](const char* id, const char* tenant, const char* user) {
        return running_on(make_batch(id, tenant, user), "other-node", "life-0");
    };
    struct Case {
        const char* name;
        std::int64_t user, tenant, server;
        json::array queue;
        std::optional<std::string> chosen;
        std::string line;
    } cases[] = {
        {"queue order among equals", 6, 12, 36, {s("s1", "A", "u"), s("s2", "B", "v")}, "s1", ""},
        {"a user without a running batch first",
         6,
         12,
         36,
         {r("r", "A", "u"), s("s1", "A", "u"), s("s2", "A", "v")},
         "s2",
         ""},
        {"a quiet tenant first",
         6,
         12,
         36,
         {r("r", "A", "w"), s("s1", "A", "u"), s("s2", "B", "v")},
         "s2",
         ""},
        {"the user count weighs more than the tenant's",
         6,
         12,
         36,
         {r("r1", "A", "u"), r("r2", "B", "x"), r("r3", "B", "y"), s("s1", "A", "u"), s("s2", "B", "v")},
         "s2",
         ""},
        {"tenant limit skips that tenant",
         0,
         1,
         0,
         {r("r", "A", "u"), s("s1", "A", "v"), s("s2", "B", "v")},
         "s2",
         ""},
        {"user limit skips that user",
         1,
         0,
         0,
         {r("r", "A", "u"), s("s1", "A", "u"), s("s2", "A", "v")},
         "s2",
         ""},
        {"user limit with only that user waiting",
         1,
         0,
         0,
         {r("r", "A", "u"), s("s1", "A", "u")},
         std::nullopt,
         ""},
        {"server limit",
         0,
         0,
         2,
         {r("r1", "A", "u"), r("r2", "B", "v"), s("s1", "C", "w")},
         std::nullopt,
         "PANIC: Too many running batches on this server"},
        {"final states do not count or get chosen",
         0,
         0,
         1,
         {make_batch("f", "A", "u", "finished"), make_batch("c", "A", "u", "cancelled"), s("s1", "A", "u")},
         "s1",
         ""},
        {"empty queue", 6, 12, 36, {}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_limits("running", c.user, c.tenant, c.server);
        put(c.queue);
        const double t0 = now();
        std::optional<json::object> got = storage->batch_queue_acquire("life-1");
        if (!c.chosen) {
            EXPECT_EQ(got, std::nullopt);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->at("uuid").as_string(), *c.chosen);
            const json::array q = queue();
            const json::object& stored = find(q, *c.chosen);
            EXPECT_EQ(with_times_of(stored, *got), *got);
            EXPECT_EQ(stored.at("status"), "running");
            EXPECT_EQ(stored.at("node_uuid").as_string(), node_uuid());
            EXPECT_EQ(stored.at("node_life"), "life-1");
            EXPECT_GE(stored.at("start_time").as_double(), t0);
        }
        EXPECT_EQ(log_lines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_P(ClassesTest, AnEarlierLifeOfThisNodeLeavesKilledBatches) {
    set_limits("running", 0, 0, 1);
    json::object mine_old = running_on(make_batch("mine-old", "A", "u"), node_uuid(), "life-0");
    json::object theirs = running_on(make_batch("theirs", "C", "w"), "other-node", "life-0");
    put({mine_old, theirs, make_batch("s", "D", "x")});
    const double t0 = now();
    EXPECT_EQ(storage->batch_queue_acquire("life-1"), std::nullopt);
    json::array q = queue();
    EXPECT_EQ(find(q, "mine-old").at("status"), "killed");
    EXPECT_GE(find(q, "mine-old").at("end_time").as_double(), t0);
    EXPECT_EQ(find(q, "theirs"), theirs);
    EXPECT_EQ(find(q, "s").at("status"), "scheduled");
}

TEST_P(ClassesTest, BatchesOfANodeWhoseMarkIsOldAreKilledByAnotherNodesAcquire) {
    configure([](json::object& c) { c["node_dead_after"] = 1.5; });
    set_limits("running", 1, 0, 0);
    auto other_config = node_config("node-b");
    std::unique_ptr<BaseStorage> other = another(*other_config);
    other->write_thisnode(json::object{{"node-b", json::object{{"node_uuid", "node-b"}}}});
    storage->write_thisnode(json::object{{node_uuid(), json::object{{"node_uuid", node_uuid()}}}});
    ASSERT_TRUE(storage->batch_queue_append(make_batch("b1", "A", "u")));
    ASSERT_TRUE(storage->batch_queue_append(make_batch("b2", "A", "u")));
    ASSERT_EQ(other->batch_queue_acquire("life-b")->at("uuid"), "b1");
    // While node-b's mark is fresh its batch runs, and fills the user's running place.
    other->mark_alive();
    EXPECT_EQ(storage->batch_queue_acquire("life-a"), std::nullopt);
    EXPECT_EQ(find(queue(), "b1").at("status"), "running");
    // node-b stops marking (it died); this node's own mark stays fresh.
    std::optional<json::object> next;
    const double t0 = now();
    EXPECT_TRUE(wait_for(
        [&] {
            storage->mark_alive();
            next = storage->batch_queue_acquire("life-a");
            return next.has_value();
        },
        30));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("uuid"), "b2");
    json::array q = queue();
    EXPECT_EQ(find(q, "b1").at("status"), "killed");
    EXPECT_GE(find(q, "b1").at("end_time").as_double(), t0);
    EXPECT_EQ(find(q, "b2").at("node_uuid").as_string(), node_uuid());
    // This node's own running batch is never taken for dead by itself.
    EXPECT_EQ(find(q, "b2").at("status"), "running");
}

TEST_P(ClassesTest, ACancelOfABatchOfADeadNodeEndsItCancelled) {
    configure([](json::object& c) { c["node_dead_after"] = 1.5; });
    auto other_config = node_config("node-b");
    std::unique_ptr<BaseStorage> other = another(*other_config);
    other->write_thisnode(json::object{{"node-b", json::object{{"node_uuid", "node-b"}}}});
    storage->write_thisnode(json::object{{node_uuid(), json::object{{"node_uuid", node_uuid()}}}});
    ASSERT_TRUE(storage->batch_queue_append(make_batch("theirs", "A", "u")));
    ASSERT_TRUE(other->batch_queue_acquire("life-b"));
    ASSERT_TRUE(storage->batch_queue_append(make_batch("mine", "A", "u")));
    ASSERT_TRUE(storage->batch_queue_acquire("life-a"));
    other->mark_alive();
    // A live node is asked instead; this node's own batches are ended by its own runner.
    EXPECT_EQ(storage->batch_queue_cancel_orphaned("A", "u", "theirs"), std::nullopt);
    EXPECT_EQ(other->batch_queue_cancel_orphaned("A", "u", "mine"), std::nullopt);
    std::optional<json::object> cancelled;
    EXPECT_TRUE(wait_for(
        [&] {
            storage->mark_alive();
            // Only its owner's cancel counts.
            EXPECT_EQ(storage->batch_queue_cancel_orphaned("A", "v", "theirs"), std::nullopt);
            cancelled = storage->batch_queue_cancel_orphaned("A", "u", "theirs");
            return cancelled.has_value();
        },
        30));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->at("status"), "cancelled");
    const json::array q = queue();
    EXPECT_EQ(find(q, "theirs").at("status"), "cancelled");
    EXPECT_TRUE(find(q, "theirs").at("end_time").is_number());
    EXPECT_EQ(find(q, "mine").at("status"), "running");
}

TEST_P(ClassesTest, EndedBatchesAgeOut) {
    configure([](json::object& c) { c["batch_trashold"] = 100; });
    json::object old = make_batch("old", "A", "u", "finished");
    old["end_time"] = now() - 1000;
    json::object young = make_batch("young", "A", "u", "finished");
    young["end_time"] = now() - 10;
    json::object never = make_batch("never", "A", "u", "finished");
    never["end_time"] = 0;
    put({old, young, never, make_batch("s", "B", "v")});
    ASSERT_TRUE(storage->batch_queue_acquire("life"));
    std::vector<std::string> left;
    for (const auto& b : queue()) left.emplace_back(b.at("uuid").as_string());
    EXPECT_EQ(left, (std::vector<std::string>{"young", "never", "s"}));
}

TEST_P(ClassesTest, UpdateMergesEndsAndTakesTheNextInOneOperation) {
    set_limits("running", 0, 0, 1);
    put({running_on(make_batch("ending", "A", "u"), node_uuid(), "life"), make_batch("next", "B", "v")});
    std::optional<json::object> next = storage->batch_queue_update_acquire(
        json::object{{"uuid", "ending"}, {"status", "finished"}, {"end_time", now()}, {"retcode", 200}},
        "life");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("uuid"), "next");
    json::array q = queue();
    EXPECT_EQ(find(q, "ending").at("retcode"), 200);
    EXPECT_EQ(find(q, "ending").at("status"), "finished");
    EXPECT_EQ(find(q, "next").at("status"), "running");
    // Keys keep their order; a new key goes last.
    storage->batch_queue_update(json::object{{"uuid", "next"}, {"new_key", true}});
    const json::array after = queue();
    const json::object& stored = find(after, "next");
    EXPECT_EQ(stored.begin()->key(), "uuid");
    EXPECT_EQ((stored.end() - 1)->key(), "new_key");
    EXPECT_THROW(storage->batch_queue_update(json::object{{"status", "x"}}), KeyError);
}

TEST_P(ClassesTest, CancelOnlyOnesOwnScheduledBatchAndEndedRecordsKeepNoSecrets) {
    json::object mine = make_batch("mine", "A", "u");
    mine["session"].as_object()["auth"] = json::object{{"bearer", "secret"}};
    mine["resenv"] = json::object{{"PASSWORD", "secret"}};
    put({mine, make_batch("theirs", "A", "v"), running_on(make_batch("run", "A", "u"), "n", "l")});
    EXPECT_EQ(storage->batch_queue_cancel_scheduled("A", "v", "mine"), std::nullopt);
    EXPECT_EQ(storage->batch_queue_cancel_scheduled("A", "u", "run"), std::nullopt);
    std::optional<json::object> c = storage->batch_queue_cancel_scheduled("A", "u", "mine");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at("status"), "cancelled");
    EXPECT_TRUE(c->at("end_time").is_number());
    const json::array after = queue();
    const json::object& stored = find(after, "mine");
    EXPECT_EQ(stored.at("status"), "cancelled");
    EXPECT_EQ(to_json(stored).find("secret"), std::string::npos);
    EXPECT_EQ(stored.at("session").at("ses"), mine.at("session").at("ses"));
}

TEST_P(ClassesTest, ReadallRepairsProgressAndNodeRecordsReadBack) {
    json::object b = make_batch("b");
    b["progress"] = 5;
    put({b});
    json::array all = storage->batch_queue_readall();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("progress"), (json::object{{"min", 0}, {"max", 100}, {"value", -1}}));
    EXPECT_EQ(find(queue(), "b").at("progress"), 5);

    auto other_config = node_config("node-b");
    std::unique_ptr<BaseStorage> other = another(*other_config);
    json::object mine{{node_uuid(), json::object{{"life_uuid", "l1"}}}};
    json::object theirs{{"node-b", json::object{{"life_uuid", "l2"}}}};
    storage->write_thisnode(mine);
    other->write_thisnode(theirs);
    EXPECT_EQ(storage->read_thisnode(), mine);
    json::object all_nodes = storage->read_allnodes();
    EXPECT_EQ(all_nodes.size(), 2u);
    EXPECT_EQ(all_nodes.at("node-b"), theirs.at("node-b"));
    other->remove_thisnode();
    EXPECT_EQ(storage->read_allnodes().size(), 1u);
}

TEST_P(ClassesTest, ThreadsOfTwoStoragesNeverLoseAnOperation) {
    set_limits("scheduled", 0, 0, 0);
    set_limits("running", 0, 0, 0);
    std::unique_ptr<BaseStorage> first = another(*config), second = another(*config);
    constexpr int kPerThread = 40;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> acquired, failures;
    for (int t = 0; t < 2; ++t) {
        BaseStorage& s = t == 0 ? *first : *second;
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kPerThread; ++i)
                    s.batch_queue_append(
                        make_batch("t" + std::to_string(t) + "-" + std::to_string(i), "T", "U"));
            } catch (const std::exception& e) {
                std::lock_guard lk(mu);
                failures.emplace_back(e.what());
            }
        });
        threads.emplace_back([&] {
            try {
                for (;;) {
                    {
                        std::lock_guard lk(mu);
                        if (acquired.size() >= 2u * kPerThread || !failures.empty()) break;
                    }
                    if (Clock::now() > deadline) break;
                    if (auto b = s.batch_queue_acquire("life")) {
                        std::lock_guard lk(mu);
                        acquired.emplace_back(b->at("uuid").as_string());
                    }
                }
            } catch (const std::exception& e) {
                std::lock_guard lk(mu);
                failures.emplace_back(e.what());
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    std::set<std::string> unique(acquired.begin(), acquired.end());
    EXPECT_EQ(acquired.size(), 2u * kPerThread);
    EXPECT_EQ(unique.size(), acquired.size());
}

constexpr const char* kHelper = KWS_STORAGE_HELPER;

TEST_P(ClassesTest, FourProcessesAppendAndAcquireEachBatchExactlyOnce) {
    set_limits("scheduled", 0, 0, 0);
    set_limits("running", 0, 0, 0);
    if (!postgres()) {
        // Exclusion, not the disk, is the point: the folder goes to memory when it can.
        std::string memory = "/dev/shm/kwstest-XXXXXX";
        if (::mkdtemp(memory.data())) {
            memory_ = memory;
            config_json["shared_storage"] = json::object{{"cls", "files"}, {"path", memory + "/shared"}};
        }
    }
    auto node = [&](int port) {
        json::object c = config_json;
        c["listen_port"] = port;
        return dir.write("node-" + std::to_string(port) + ".json", to_json(c));
    };
    constexpr int kPerAppender = 300;
    const std::string stop = dir.file("stop");
    auto helper = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHelper};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess::spawn(argv, {{"PATH", "/usr/bin:/bin"}});
    };
    auto exit_code = [](const ChildProcess& p, double seconds) {
        if (!p.wait(seconds)) return -1;
        int st = *p.wait_status();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    const std::string appender = node(9001);
    std::vector<ChildProcess> appenders, acquirers;
    appenders.push_back(helper({"append", appender, std::to_string(kPerAppender), "a"}));
    appenders.push_back(helper({"append", appender, std::to_string(kPerAppender), "b"}));
    for (int i = 0; i < 2; ++i)
        acquirers.push_back(helper({"acquire", node(9002 + i), "life-" + std::to_string(i), stop,
                                    dir.file("acquired-" + std::to_string(i))}));
    for (auto& a : appenders) EXPECT_EQ(exit_code(a, 120), 0);
    std::ofstream(stop) << "stop";
    for (auto& a : acquirers) EXPECT_EQ(exit_code(a, 120), 0);

    std::map<std::string, int> acquired;
    std::map<std::string, std::string> acquirer_of;
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(dir.file("acquired-" + std::to_string(i)));
        for (std::string u; std::getline(in, u);) {
            ++acquired[u];
            acquirer_of[u] = std::to_string(i);
        }
    }
    auto reader_config = std::make_unique<KorvelConfig>(node(9010));
    json::array q = another(*reader_config)->read_shared().at("batch_queue").as_array();
    EXPECT_EQ(q.size(), 2u * kPerAppender);
    for (const auto& b : q) {
        std::string id(b.at("uuid").as_string());
        EXPECT_EQ(acquired[id], 1) << id;
        EXPECT_EQ(b.at("status"), "finished") << id;
        EXPECT_EQ(b.at("node_life").as_string(), "life-" + acquirer_of[id]) << id;
    }
    EXPECT_EQ(acquired.size(), 2u * kPerAppender);
    if (!memory_.empty()) std::filesystem::remove_all(memory_);
}

INSTANTIATE_TEST_SUITE_P(BothClasses, ClassesTest, ::testing::Values("files", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace korvel
