// The batch queue logic on real files: validity and age cleaning, schedule and running limits,
// fair acquisition, "killed" marking, update, cancel and readall.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "libcommon/errors.hpp"
#include "libstorage/batch_record.hpp"
#include "libstorage/queue_document.hpp"
#include "storage/storage_fixture.hpp"

namespace korvel {
namespace {

using namespace korvel::testing;

// Exercises the file-backed batch queue through a fixture that opens a FileStorage on real files.
// Each test lays down a queue document with put_queue or put_text, calls one queue operation, then
// reads the file back with queue, uuids, queue_text and inode_of and compares the log lines. An
// unchanged inode together with unchanged text is the sign that an operation wrote nothing. Limits
// set with set_limits for "scheduled" are checked by append and those for "running" by acquire,
// and zero means no bound. now() gives wall-clock seconds as a double, the scale that end_time,
// start_time and batch_trashold are compared on below.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Every test starts with the storage already open on the fixture's folder; tests that need other
// options call open or configure again.
class QueueTest : public StorageFixture {
  protected:
    void SetUp() override { open(); }
};

TEST_F(QueueTest, ValidityOfABatch) {
    // Builds an otherwise complete batch with one top-level key removed, so each case isolates one
    // missing mandatory key.
    auto without = [](std::string_view key) {
        json::object b = make_batch("u1");
        b.erase(key);
        return b;
    };
    // Replaces only the "ses" object inside "session", for the malformed-session cases.
    auto with_ses = [](json::value ses) {
        json::object b = make_batch("u1");
        b["session"].as_object()["ses"] = std::move(ses);
        return b;
    };
    // The third make_batch argument becomes the session's userid here, so a null user is a
    // malformed session and not a missing key.
    json::object null_user = make_batch("u1", "T1", nullptr);
    json::object null_end = make_batch("u1");  // "end_time" null is allowed
    json::object null_status = make_batch("u1");
    null_status["status"] = nullptr;

    struct Case {
        const char* name;
        json::value batch;
        bool valid;
        std::string line;
    } cases[] = {
        {"complete", make_batch("u1"), true, ""},
        {"null end_time", null_end, true, ""},
        {"null status", null_status, true, ""},
        {"no uuid", without("uuid"), false, "PANIC: Found a patch without 'uuid'"},
        {"not an object", json::value("text"), false, "PANIC: Found a patch without 'uuid'"},
        {"no status", without("status"), false, "ERROR: Missing mandatory key 'status' in batch 'u1'"},
        {"no progress", without("progress"), false, "ERROR: Missing mandatory key 'progress' in batch 'u1'"},
        {"no session", without("session"), false, "ERROR: Missing mandatory key 'session' in batch 'u1'"},
        {"no end_time", without("end_time"), false, "ERROR: Missing mandatory key 'end_time' in batch 'u1'"},
        {"no ses", with_ses(nullptr), false, "ERROR: Malformed session in batch 'u1'"},
        {"ses without azieid", with_ses(json::object{{"tenantid", "T"}, {"userid", "U"}}), false,
         "ERROR: Malformed session in batch 'u1'"},
        {"null userid", null_user, false, "ERROR: Malformed session in batch 'u1'"},
    };
    // Each case must log exactly one line when invalid and none when valid, so the log is cleared
    // first to keep lines from earlier cases out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        EXPECT_EQ(storage->chk_is_valid(c.batch), c.valid);
        EXPECT_EQ(log_lines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_F(QueueTest, AgeOfABatch) {
    const double t = now();
    // Only end_time varies; the status is "finished" so the age check is not short-circuited by a
    // live state.
    auto ended = [](json::value end) {
        json::object b = make_batch("u", "T1", "U1", "finished");
        b["end_time"] = std::move(end);
        return b;
    };
    json::object no_end = make_batch("u");
    no_end.erase("end_time");
    struct Case {
        const char* name;
        std::int64_t trashold;
        json::value batch;
        bool keep;
    } cases[] = {
        {"ended recently", 100, ended(t - 50), true},
        {"ended long ago", 100, ended(t - 200), false},
        {"ended long ago, as a text", 100, ended(json::string(std::to_string(t - 200))), false},
        {"end time null, whatever the state", 100, ended(nullptr), true},
        {"end time 0", 100, ended(0), true},
        {"no end time", 100, no_end, true},
        {"threshold 0 keeps everything", 0, ended(t - 1e6), true},
        {"default threshold of a day", 86400, ended(t - 86000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The threshold is read from configuration at each call, so every case sets its own before
        // checking.
        configure([&](json::object& cfg) { cfg["batch_trashold"] = c.trashold; });
        // The same t is passed as "now" so the ages in the cases are exact and not shifted by
        // elapsed time.
        EXPECT_EQ(storage->chk_trashold(c.batch, t), c.keep);
    }
}

TEST_F(QueueTest, AppendAndAcquireDropInvalidAndAgedBatches) {
    configure([](json::object& cfg) { cfg["batch_trashold"] = 100; });
    json::object old = make_batch("old", "T1", "U1", "finished");
    old["end_time"] = now() - 500;
    json::object recent = make_batch("recent", "T1", "U1", "finished");
    recent["end_time"] = now() - 5;
    json::object bad = make_batch("bad");
    bad.erase("progress");
    put_queue({old, recent, bad, running_on(make_batch("run"), "other-node", "L")}, {{"keep", "me"}});

    EXPECT_TRUE(storage->batch_queue_append(make_batch("new")));
    // "old" ended 500 seconds ago against a threshold of 100 and "bad" lacks progress, so both are
    // dropped, while the running "run" stays and "new" goes last.
    EXPECT_EQ(uuids(), (std::vector<std::string>{"recent", "run", "new"}));
    EXPECT_EQ(queue_doc().at("keep"), "me");
    EXPECT_TRUE(logged("ERROR: Missing mandatory key 'progress' in batch 'bad'"));

    // An acquire that chooses nothing still writes when cleaning dropped something.
    set_limits("running", 0, 0, 1);
    // Nothing here is scheduled, so acquire picks nothing; only the invalid "bad" is dropped.
    put_queue({recent, bad});
    ino_t before = inode_of(queue_path());
    EXPECT_EQ(storage->batch_queue_acquire("life"), std::nullopt);
    // A changed inode shows the cleaned queue was stored even though acquire returned nothing.
    EXPECT_NE(inode_of(queue_path()), before);
    EXPECT_EQ(uuids(), std::vector<std::string>{"recent"});
}

TEST_F(QueueTest, ScheduleLimitsCountTheAppendingTenantAndUser) {
    // Makes n scheduled batches of one tenant and user with uuids built from both ids and the
    // index, so they never clash across groups.
    auto scheduled = [](int n, const char* tenant, const char* user) {
        json::array a;
        for (int i = 0; i < n; ++i)
            a.push_back(make_batch(std::string(tenant) + user + std::to_string(i), tenant, user));
        return a;
    };
    // Concatenates several generated arrays into one queue in the given order.
    auto join = [](std::initializer_list<json::array> parts) {
        json::array out;
        for (const auto& p : parts)
            for (const auto& b : p) out.push_back(b);
        return out;
    };
    json::array finished;
    for (int i = 0; i < 20; ++i)
        finished.push_back(make_batch("f" + std::to_string(i), "A", "u", "finished"));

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
        {"the same user id in another tenant goes on", 16, 64, 0, scheduled(16, "A", "u"), "B", "u", true,
         ""},
        {"tenant limit refuses its own tenant", 0, 2, 0, scheduled(2, "A", "u"), "A", "w", false,
         "WARNING: Tenant batch limits exceeded (2) for tenant 'A'"},
        {"tenant limit spares other tenants", 0, 2, 0, scheduled(2, "A", "u"), "B", "u", true, ""},
        {"tenant checked before user", 1, 1, 0, scheduled(1, "A", "u"), "A", "u", false,
         "WARNING: Tenant batch limits exceeded (1) for tenant 'A'"},
        {"server limit over every tenant", 0, 0, 3, join({scheduled(2, "A", "u"), scheduled(1, "B", "v")}),
         "C", "x", false, "PANIC: Too many scheduled batches on this server"},
        {"only scheduled batches count", 1, 1, 1, finished, "A", "u", true, ""},
        {"zero means no limit", 0, 0, 0, scheduled(40, "A", "u"), "A", "u", true, ""},
        {"ids that only look alike are apart", 2, 0, 0,
         join({scheduled(1, "x\n\"y", "z"), scheduled(1, "x", "y\n\"z")}), "x", "y\n\"z", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_limits("scheduled", c.user, c.tenant, c.server);
        put_queue(c.queue);
        // Kept so that a refused append can be checked to have left the file text exactly as it
        // was.
        const std::string before = queue_text();
        clear_log();
        EXPECT_EQ(storage->batch_queue_append(make_batch("new", c.tenant_of_new, c.user_of_new)), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(uuids().back(), "new");
            // An accepted append adds exactly one record and puts it last.
            EXPECT_EQ(queue().size(), c.queue.size() + 1);
        } else {
            EXPECT_EQ(queue_text(), before);
            EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
        }
    }
}

TEST_F(QueueTest, ANumberAndATextOfTheSameDigitsAreDifferentTenants) {
    set_limits("scheduled", 0, 1, 0);
    // The tenant id is the number 5 here, so the text "5" below counts as a different tenant under
    // a tenant limit of 1.
    put_queue({make_batch("n", 5, "u")});
    EXPECT_TRUE(storage->batch_queue_append(make_batch("t", "5", "u")));
    // The number 5 again matches the stored tenant and so is refused; the log shows it as '5'.
    EXPECT_FALSE(storage->batch_queue_append(make_batch("t2", 5, "v")));
    EXPECT_TRUE(logged("WARNING: Tenant batch limits exceeded (1) for tenant '5'"));
}

TEST_F(QueueTest, ARefusedAppendStoresNotEvenTheCleaning) {
    set_limits("scheduled", 1, 0, 0);
    json::object bad = make_batch("bad");
    bad.erase("status");
    // The batch without status would be cleaned away by a successful append; since the append is
    // refused by the user limit of 1, even that cleaning is not stored.
    put_queue({bad, make_batch("s", "A", "u")});
    const std::string before = queue_text();
    EXPECT_FALSE(storage->batch_queue_append(make_batch("n", "A", "u")));
    EXPECT_EQ(queue_text(), before);
    // A refused append is not counted by queue_append_count.
    EXPECT_EQ(storage->queue_append_count(), 0);
}

TEST_F(QueueTest, ATenantsScheduledBytesAreBounded) {
    set_limits("scheduled", 0, 0, 0);
    // Each batch carries a thousand-byte request body, so its serialized size dominates the byte
    // bound.
    auto big = [](const std::string& uuid, const char* tenant, std::string_view status = "scheduled") {
        json::object b = make_batch(uuid, tenant, "u", status);
        b["request"].as_object()["bytes"] = std::string(1000, 'A');
        return b;
    };
    // The size of one serialized batch; the bound below is three and a half of these, so three
    // batches fit and a fourth would exceed it.
    const auto one = static_cast<std::int64_t>(to_json(big("x0", "A")).size());
    // Room for three such batches of one tenant, with a little to spare.
    configure([&](json::object& c) { c["batch_sched_bytes"] = 3 * one + one / 2; });
    for (const char* u : {"a1", "a2", "a3"}) EXPECT_TRUE(storage->batch_queue_append(big(u, "A")));
    clear_log();
    const std::string before = queue_text();
    EXPECT_FALSE(storage->batch_queue_append(big("a4", "A")));
    EXPECT_EQ(queue_text(), before);
    // The logged limit is the configured byte count itself, 3 * one + one / 2.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"WARNING: Tenant scheduled bytes exceeded (" +
                                                    std::to_string(3 * one + one / 2) + ") for tenant 'A'"});
    // Another tenant has its own room; an ended batch frees its owner's.
    EXPECT_TRUE(storage->batch_queue_append(big("b1", "B")));
    // Ending a1 takes it out of tenant A's scheduled bytes, which leaves room for a4 on the next
    // line.
    storage->batch_queue_update(json::object{{"uuid", "a1"}, {"status", "finished"}, {"end_time", now()}});
    EXPECT_TRUE(storage->batch_queue_append(big("a4", "A")));
    // Zero: no bound.
    configure([&](json::object& c) { c["batch_sched_bytes"] = 0; });
    EXPECT_TRUE(storage->batch_queue_append(big("a5", "A")));
}

TEST_F(QueueTest, EndedBatchesKeepNoRequestBodyResourcesOrCredentials) {
    // Adds a credential to the session and a resource environment, both containing "secret", so
    // the whole file can be searched for it after the batch ends.
    auto with_secrets = [](json::object b) {
        b["session"].as_object()["auth"] = json::object{{"bearer", "secret-token"}};
        b["resenv"] = json::object{{"DB_PASSWORD", "secret"}};
        return b;
    };
    const std::string life = "life-now";
    struct Case {
        const char* name;
        json::object stored;
        std::function<void(FileStorage&)> end;
        const char* status;
    } cases[] = {
        {"finished by an update", with_secrets(running_on(make_batch("b"), "n", life)),
         [](FileStorage& s) {
             s.batch_queue_update(json::object{{"uuid", "b"}, {"status", "finished"}, {"end_time", now()}});
         },
         "finished"},
        {"error with the next acquire", with_secrets(running_on(make_batch("b"), "n", life)),
         [&](FileStorage& s) {
             s.batch_queue_update_acquire(
                 json::object{{"uuid", "b"}, {"status", "error"}, {"end_time", now()}}, life);
         },
         "error"},
        {"cancelled while scheduled", with_secrets(make_batch("b")),
         [](FileStorage& s) { s.batch_queue_cancel_scheduled("T1", "U1", "b"); }, "cancelled"},
        {"killed: run by an earlier life", with_secrets(running_on(make_batch("b"), "", "an earlier life")),
         [&](FileStorage& s) { s.batch_queue_acquire(life); }, "killed"},
        {"written whole by a runner", with_secrets(running_on(make_batch("b"), "n", life)),
         [&](FileStorage& s) {
             json::object b = with_secrets(running_on(make_batch("b"), "n", life));
             b["status"] = "finished";
             b["end_time"] = now();
             b["response"] = json::object{{"bytes", "e30=\n"}};
             s.batch_queue_update(b);
         },
         "finished"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a batch that this very node ran in an earlier life is marked killed, so the killed
        // case gets this node's uuid.
        if (std::string_view(c.status) == "killed") c.stored["node_uuid"] = node_uuid();
        put_queue({c.stored});
        c.end(*storage);
        const std::string text = queue_text();
        // Searching the raw text catches any copy of the secrets, not only the keys checked below.
        EXPECT_EQ(text.find("secret"), std::string::npos);
        const json::array q = queue();
        const json::object& b = find(q, "b");
        EXPECT_EQ(b.at("status"), c.status);
        EXPECT_TRUE(b.at("end_time").is_number());
        EXPECT_FALSE(b.at("request").as_object().contains("bytes"));
        EXPECT_TRUE(b.at("resenv").is_null());
        EXPECT_FALSE(b.at("session").as_object().contains("auth"));
        // What status, response and ownership read stays.
        EXPECT_EQ(b.at("session").at("ses"), c.stored.at("session").at("ses"));
        EXPECT_EQ(b.at("progress"), c.stored.at("progress"));
    }
}

TEST_F(QueueTest, AcquireChoosesFairlyWithinTheRunningLimits) {
    const std::string other = "other-node";
    // s makes a scheduled batch and r makes one running on another node, so every running batch
    // counts toward limits without being this node's.
    auto s = [](const char* id, const char* tenant, const char* user) {
        return make_batch(id, tenant, user);
    };
    auto r = [&](const char* id, const char* tenant, const char* user) {
        return running_on(make_batch(id, tenant, user), other, "L");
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
        {"running batches of other nodes count",
         1,
         0,
         0,
         {r("r", "A", "u"), s("s1", "A", "u")},
         std::nullopt,
         ""},
        {"tenant limit skips that tenant",
         0,
         1,
         0,
         {r("r", "A", "u"), s("s1", "A", "v"), s("s2", "B", "v")},
         "s2",
         ""},
        {"tenant limit with only that tenant waiting",
         0,
         1,
         0,
         {r("r", "A", "u"), s("s1", "A", "v")},
         std::nullopt,
         ""},
        {"user limit skips that user",
         1,
         0,
         0,
         {r("r", "A", "u"), s("s1", "A", "u"), s("s2", "A", "v")},
         "s2",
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
        {"nothing scheduled", 6, 12, 36, {r("r", "A", "u")}, std::nullopt, ""},
        {"empty queue", 6, 12, 36, {}, std::nullopt, ""},
    };
    // For each case the file state is captured first, so a call that chooses nothing can be
    // checked to have written nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_limits("running", c.user, c.tenant, c.server);
        put_queue(c.queue);
        const std::string before = queue_text();
        const ino_t inode = inode_of(queue_path());
        clear_log();
        const double t0 = now();
        std::optional<json::object> got = storage->batch_queue_acquire("life-1");
        if (!c.chosen) {
            EXPECT_EQ(got, std::nullopt);
            // Nothing changed, so nothing was written.
            EXPECT_EQ(queue_text(), before);
            EXPECT_EQ(inode_of(queue_path()), inode);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->at("uuid").as_string(), *c.chosen);
            const json::array after = queue();
            const json::object& stored = find(after, *c.chosen);
            // The record returned to the caller is what was stored, once with_times_of has been
            // applied to it.
            EXPECT_EQ(with_times_of(stored, *got), *got);
            EXPECT_EQ(stored.at("status"), "running");
            EXPECT_EQ(stored.at("node_uuid").as_string(), node_uuid());
            // Acquire writes this node's identity and the life it was given into the chosen
            // record.
            EXPECT_EQ(stored.at("node_url"), "https://127.0.0.1:8443/");
            EXPECT_EQ(stored.at("node_life"), "life-1");
            EXPECT_GE(stored.at("start_time").as_double(), t0);
            // Only values change: the keys keep the order the record was made with.
            json::object fresh = make_batch(*c.chosen);
            std::vector<std::string> keys, fresh_keys;
            for (const auto& kv : stored) keys.emplace_back(kv.key());
            for (const auto& kv : fresh) fresh_keys.emplace_back(kv.key());
            EXPECT_EQ(keys, fresh_keys);
            // Every other batch is as it was.
            for (const auto& b : c.queue) {
                if (b.at("uuid").as_string() != *c.chosen) {
                    EXPECT_EQ(find(after, b.at("uuid").as_string()), b.as_object());
                }
            }
        }
        EXPECT_EQ(log_lines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST_F(QueueTest, AcquireChoosesAtMostOneBatchPerCall) {
    put_queue({make_batch("a", "A", "u"), make_batch("b", "B", "v"), make_batch("c", "C", "w")});
    std::vector<std::string> got;
    while (auto b = storage->batch_queue_acquire("life")) got.emplace_back(b->at("uuid").as_string());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& b : queue()) EXPECT_EQ(b.at("status"), "running");
    // Four calls were made, three that chose a batch and a fourth that returned nothing, and the
    // count is four.
    EXPECT_EQ(storage->queue_pop_count(), 4);
}

TEST_F(QueueTest, AnEarlierLifeOfThisNodeLeavesKilledBatches) {
    // One running place for the whole server, used to show which running batches still occupy it.
    set_limits("running", 0, 0, 1);
    json::object mine_old = running_on(make_batch("mine-old", "A", "u"), node_uuid(), "life-0");
    json::object mine_now = running_on(make_batch("mine-now", "B", "v"), node_uuid(), "life-1");
    json::object theirs = running_on(make_batch("theirs", "C", "w"), "other-node", "life-0");
    put_queue({mine_old, theirs, make_batch("s", "D", "x")});
    const double t0 = now();
    // The killed batch stops counting, but another node's running batch still fills the limit.
    EXPECT_EQ(storage->batch_queue_acquire("life-1"), std::nullopt);
    json::array q = queue();
    EXPECT_EQ(find(q, "mine-old").at("status"), "killed");
    // A killed batch gets an end time at the moment it is marked, so it ages out like any ended
    // batch.
    EXPECT_GE(find(q, "mine-old").at("end_time").as_double(), t0);
    EXPECT_EQ(find(q, "theirs"), theirs);
    EXPECT_TRUE(logged("PANIC: Too many running batches on this server"));

    // A batch of this very life is left running.
    put_queue({mine_now});
    const ino_t inode = inode_of(queue_path());
    EXPECT_EQ(storage->batch_queue_acquire("life-1"), std::nullopt);
    EXPECT_EQ(inode_of(queue_path()), inode);
    EXPECT_EQ(find(queue(), "mine-now"), mine_now);
}

TEST_F(QueueTest, UpdateMergesIntoTheStoredBatchOrAppendsIt) {
    json::object a = make_batch("a");
    a["extra"] = "stored only";
    put_queue({a, make_batch("b")}, {{"other", 1}});

    // A partial record: only the keys it names are changed, and keys only the stored record has
    // are kept.
    json::object change{{"uuid", "a"}, {"status", "finished"}, {"retcode", 200}, {"new_key", true}};
    storage->batch_queue_update(change);
    json::object stored = find(queue(), "a");
    EXPECT_EQ(stored.at("status"), "finished");
    EXPECT_EQ(stored.at("retcode"), 200);
    EXPECT_EQ(stored.at("extra"), "stored only");
    // Existing keys keep their place; a new key goes last.
    EXPECT_EQ(stored.begin()->key(), "uuid");
    // Merging keeps existing keys in place and puts a key new to the record after all of them.
    EXPECT_EQ((stored.end() - 1)->key(), "new_key");

    // An update for a uuid not in the queue appends the whole record as given, with the sibling
    // key "other" untouched.
    json::object gone = make_batch("gone", "T1", "U1", "running");
    storage->batch_queue_update(gone);
    EXPECT_EQ(uuids(), (std::vector<std::string>{"a", "b", "gone"}));
    EXPECT_EQ(find(queue(), "gone"), gone);
    EXPECT_EQ(queue_doc().at("other"), 1);
    // Both updates count, whether they merged or appended.
    EXPECT_EQ(storage->queue_pop_count(), 2);

    // An update must name a uuid; without one it throws KeyError.
    EXPECT_THROW(storage->batch_queue_update(json::object{{"status", "x"}}), KeyError);
}

TEST_F(QueueTest, AnUpdateThatChangesNothingLeavesTheFileAlone) {
    json::object a = make_batch("a", "T1", "U1", "running");
    a["progress"] = json::object{{"min", 0}, {"max", 100}, {"value", 40}};
    put_queue({a});
    const ino_t inode = inode_of(queue_path());
    const std::string before = queue_text();
    // The runner repeats the progress it last wrote: nothing to store.
    storage->batch_queue_update(json::object{{"uuid", "a"}, {"progress", a.at("progress")}});
    storage->batch_queue_update(a);
    EXPECT_EQ(inode_of(queue_path()), inode);
    EXPECT_EQ(queue_text(), before);
    // The count still includes both updates that stored nothing.
    EXPECT_EQ(storage->queue_pop_count(), 2);
    // A value that differs is stored.
    storage->batch_queue_update(json::object{{"uuid", "a"}, {"progress", json::object{{"value", 41}}}});
    EXPECT_NE(inode_of(queue_path()), inode);
    EXPECT_EQ(find(queue(), "a").at("progress"), (json::object{{"value", 41}}));
}

TEST_F(QueueTest, AnEndWrittenWithTheNextAcquireFreesItsRunningPlaceForIt) {
    // One running place in the cluster, held by the batch that ends.
    set_limits("running", 0, 0, 1);
    json::object ending = running_on(make_batch("ending", "A", "u"), node_uuid(), "life");
    put_queue({ending, make_batch("next", "B", "v"), make_batch("later", "C", "w")});
    const ino_t inode = inode_of(queue_path());

    json::object end{{"uuid", "ending"}, {"status", "finished"}, {"end_time", now()}, {"retcode", 200}};
    std::optional<json::object> next = storage->batch_queue_update_acquire(end, "life");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("uuid"), "next");
    EXPECT_EQ(next->at("status"), "running");
    json::array q = queue();
    EXPECT_EQ(find(q, "ending").at("status"), "finished");
    EXPECT_EQ(find(q, "ending").at("retcode"), 200);
    // The returned batch is exactly the stored one, already marked running.
    EXPECT_EQ(find(q, "next"), *next);
    EXPECT_EQ(find(q, "later").at("status"), "scheduled");
    EXPECT_NE(inode_of(queue_path()), inode);

    // The place is taken again: the next end writes itself and takes "later" instead, and an end
    // with nothing left to take is written all the same.
    next = storage->batch_queue_update_acquire(json::object{{"uuid", "next"}, {"status", "error"}}, "life");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->at("uuid"), "later");
    EXPECT_EQ(
        storage->batch_queue_update_acquire(json::object{{"uuid", "later"}, {"status", "cancelled"}}, "life"),
        std::nullopt);
    EXPECT_EQ(find(queue(), "later").at("status"), "cancelled");
    EXPECT_EQ(find(queue(), "next").at("status"), "error");
    // Like a plain update, the combined call throws KeyError on a record without a uuid.
    EXPECT_THROW(storage->batch_queue_update_acquire(json::object{{"status", "x"}}, "life"), KeyError);
}

TEST_F(QueueTest, CancelOnlyOnesOwnScheduledBatch) {
    json::object mine = make_batch("mine", "A", "u");
    json::object running = running_on(make_batch("run", "A", "u"), "n", "l");
    put_queue({mine, running, make_batch("colleague", "A", "v")});
    const std::string before = queue_text();
    struct Case {
        const char* name;
        json::value tenant, user;
        const char* uuid;
    } refused[] = {
        {"running", "A", "u", "run"},
        {"another user of the tenant", "A", "u", "colleague"},
        {"another tenant", "B", "u", "mine"},
        {"unknown", "A", "u", "nope"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storage->batch_queue_cancel_scheduled(c.tenant, c.user, c.uuid), std::nullopt);
        EXPECT_EQ(queue_text(), before);
    }
    const double t0 = now();
    std::optional<json::object> got = storage->batch_queue_cancel_scheduled("A", "u", "mine");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("status"), "cancelled");
    // A cancelled batch has ended, so that it ages out like any other.
    EXPECT_GE(got->at("end_time").as_double(), t0);
    // The expected record is the stored one with the cancelled status, its end time, and the run
    // payload stripped as for any ended batch.
    json::object expect = mine;
    expect["status"] = "cancelled";
    expect["end_time"] = got->at("end_time");
    drop_run_payload(expect);
    EXPECT_EQ(*got, expect);
    EXPECT_EQ(with_times_of(find(queue(), "mine"), expect), expect);
    // Once cancelled it is no longer scheduled.
    EXPECT_EQ(storage->batch_queue_cancel_scheduled("A", "u", "mine"), std::nullopt);
}

TEST_F(QueueTest, ReadallRepairsProgressInTheCopyOnly) {
    json::object whole = make_batch("whole");
    // A progress that is a plain number, or missing, is replaced in the returned copy by a default
    // of min 0, max 100 and value -1.
    whole["progress"] = 37;
    json::object missing = make_batch("missing");
    missing.erase("progress");
    json::object shown = make_batch("shown");
    shown["progress"] = json::object{{"min", 0}, {"max", 10}, {"value", 4}};
    put_queue({whole, missing, shown});
    const std::string before = queue_text();
    json::array all = storage->batch_queue_readall();
    ASSERT_EQ(all.size(), 3u);
    const json::object repaired{{"min", 0}, {"max", 100}, {"value", -1}};
    EXPECT_EQ(all[0].at("progress"), repaired);
    EXPECT_EQ(all[1].at("progress"), repaired);
    EXPECT_EQ(all[2].at("progress"), shown.at("progress"));
    // The repair applies to the returned array only; the file keeps the original values.
    EXPECT_EQ(queue_text(), before);
}

TEST_F(QueueTest, ADocumentWithoutAQueue) {
    // Append and update make the key with the one batch, without cleaning or limits; the
    // other operations find nothing and write nothing.
    set_limits("scheduled", 0, 0, 1);
    for (bool by_update : {false, true}) {
        SCOPED_TRACE(by_update ? "update" : "append");
        // The document has no queue key at all, only an unrelated one that must be kept.
        put_text(R"({"other": {"k": 1}})");
        json::object b = make_batch("b");
        // Validity cleaning is skipped when the queue is created, so this batch without a session
        // is stored as given.
        b.erase("session");  // invalid, but nothing is cleaned here
        if (by_update)
            storage->batch_queue_update(b);
        else
            EXPECT_TRUE(storage->batch_queue_append(b));
        // The new queue key holds only the one batch and follows the existing keys.
        EXPECT_EQ(queue_doc(),
                  (json::object{{"other", json::object{{"k", 1}}}, {"batch_queue", json::array{b}}}));
    }
    put_text(R"({"other": 1})");
    EXPECT_EQ(storage->batch_queue_acquire("life"), std::nullopt);
    EXPECT_EQ(storage->batch_queue_cancel_scheduled("T1", "U1", "b"), std::nullopt);
    // Without a queue, readall returns an empty array and nothing is written.
    EXPECT_EQ(storage->batch_queue_readall(), json::array{});
    EXPECT_EQ(queue_text(), R"({"other": 1})");
    // An empty file is a queue of its own for append and update.
    put_text("");
    EXPECT_TRUE(storage->batch_queue_append(make_batch("e")));
    EXPECT_EQ(uuids(), std::vector<std::string>{"e"});
}

TEST_F(QueueTest, QueueWrittenWithTheConfiguredIndentAndEscapes) {
    json::object b = make_batch("b");
    b["path"] = "/palvows/caf\u00e9";
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        // kws_debug selects the output form: indented by four spaces with line breaks when true, a
        // single line when false.
        open([&](json::object& c) { c["kws_debug"] = debug; });
        put_queue({});
        ASSERT_TRUE(storage->batch_queue_append(b));
        std::string text = queue_text();
        EXPECT_EQ(text.find('\n') != std::string::npos, debug);
        EXPECT_EQ(text.starts_with("{\n    \"batch_queue\": [\n        {\n            \"uuid\": \"b\","),
                  debug);
        EXPECT_NE(text.find(R"(/palvows/caf\u00e9)"), std::string::npos);
        // Whatever the form, the escaped text reads back to the same record.
        EXPECT_EQ(find(queue(), "b"), b);
    }
}

TEST_F(QueueTest, AFileThatAnotherWriterReplacedIsReadAgainEvenAtTheSameSize) {
    json::object a = make_batch("a", "T1", "U1", "running");
    a["progress"] = json::object{{"min", 0}, {"max", 100}, {"value", 41}};
    // Progress values from 42 to 59 all have two digits, so every rewrite keeps the file the same
    // size.
    ASSERT_TRUE(storage->batch_queue_append(a));
    // This storage keeps the text it wrote; another node's writer replaces the file with one
    // of the same size at once.
    FileStorage other(*config, {.lock_timeout = 10});
    for (int v = 42; v < 60; ++v) {
        SCOPED_TRACE(v);
        other.batch_queue_update(
            json::object{{"uuid", "a"}, {"progress", json::object{{"min", 0}, {"max", 100}, {"value", v}}}});
        // The first storage must notice the replaced file even at an unchanged size and read the
        // other node's value.
        EXPECT_EQ(storage->batch_queue_readall().at(0).at("progress").at("value"), v);
        // An update through the first storage must merge into the other node's latest progress,
        // not into the text it last wrote itself.
        storage->batch_queue_update(json::object{{"uuid", "a"}, {"retcode", v}});
        EXPECT_EQ(find(queue(), "a").at("retcode"), v);
        EXPECT_EQ(find(queue(), "a").at("progress").at("value"), v);
    }
}

TEST_F(QueueTest, OperationsOnTheDocumentKeptInMemoryWriteWhatAFullReadWouldWrite) {
    // Between operations the storage keeps the parsed queue, its unchanged records as pieces of
    // the text last written: every file must still be the writer's text of its whole content.
    set_limits("running", 0, 0, 0);
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        open([&](json::object& c) { c["kws_debug"] = debug; });
        put_queue({make_batch("s1", "A", "u"), make_batch("s2", "B", "v")});
        auto check = [&](const char* step) {
            SCOPED_TRACE(step);
            const std::string text = queue_text();
            // Parsing the file and writing it again must give the same text, so records reused
            // from memory cannot drift from a fresh write.
            EXPECT_EQ(text, QueueDocument::parse(text, "queue", config->get()->json_indent)->write());
        };
        ASSERT_TRUE(storage->batch_queue_append(make_batch("n1", "A", "w")));
        check("append");
        ASSERT_TRUE(storage->batch_queue_acquire("life"));
        check("acquire");
        for (int v : {5, 6}) {
            storage->batch_queue_update(json::object{
                {"uuid", "s1"}, {"progress", json::object{{"min", 0}, {"max", 100}, {"value", v}}}});
            check("update");
        }
        ASSERT_TRUE(storage->batch_queue_cancel_scheduled("B", "v", "s2"));
        check("cancel");
        ASSERT_TRUE(storage->batch_queue_append(make_batch("n2", "A", "w")));
        check("append again");
        EXPECT_EQ(find(queue(), "s1").at("progress").at("value"), 6);
        EXPECT_EQ(find(queue(), "s2").at("status"), "cancelled");
        // s1, s2, n1 and n2: the cancel changes a status and removes no record.
        EXPECT_EQ(queue().size(), 4u);
    }
}

TEST_F(QueueTest, ThreadsAndTwoStoragesOfOneProcessNeverLoseAnOperation) {
    // Two storage objects on one folder behave as two nodes inside one process: only the file
    // lock keeps them apart.
    set_limits("scheduled", 0, 0, 0);
    set_limits("running", 0, 0, 0);
    // Each storage has its own in-memory state, so only the file lock orders their writes.
    FileStorage first(*config, {.lock_timeout = 10}), second(*config, {.lock_timeout = 10});
    constexpr int kPerThread = 40;
    // A time bound so that the acquiring threads stop even if some appends never become visible.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> acquired, failures;
    // Exceptions are collected under the mutex and checked after the join, rather than escaping a
    // thread.
    auto guarded = [&](const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            std::lock_guard lk(mu);
            failures.emplace_back(e.what());
        }
    };
    for (int t = 0; t < 2; ++t) {
        BaseStorage& s = t == 0 ? first : second;
        // One appender per storage adds kPerThread batches with uuids unique per thread and index.
        threads.emplace_back([&, t] {
            guarded([&] {
                for (int i = 0; i < kPerThread; ++i)
                    s.batch_queue_append(
                        make_batch("t" + std::to_string(t) + "-" + std::to_string(i), "T", "U"));
            });
        });
        // One acquirer per storage loops until all 80 batches are taken, a failure is recorded, or
        // the deadline passes.
        threads.emplace_back([&] {
            guarded([&] {
                auto done = [&] {
                    std::lock_guard lk(mu);
                    // The count and the failures are shared by both acquirers, so either stops
                    // once the total is reached.
                    return acquired.size() >= 2u * kPerThread || !failures.empty();
                };
                while (!done() && std::chrono::steady_clock::now() < deadline) {
                    if (auto b = s.batch_queue_acquire("life")) {
                        std::lock_guard lk(mu);
                        acquired.emplace_back(b->at("uuid").as_string());
                    }
                }
            });
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(acquired.size(), 2u * kPerThread);
    // Sorting puts equal uuids side by side, so adjacent_find finding nothing proves no batch was
    // acquired twice.
    std::sort(acquired.begin(), acquired.end());
    EXPECT_EQ(std::adjacent_find(acquired.begin(), acquired.end()), acquired.end());
    // All 80 appends must be in the file, so no write of one storage overwrote the other's.
    EXPECT_EQ(queue().size(), 2u * kPerThread);
}

}  // namespace
}  // namespace korvel
