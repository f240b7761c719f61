// The shared folder and its files: construction and the start-up reset, status files, raw
// reads, the factory, and the failures that callers must tell apart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "libcommon/errors.hpp"
#include "libcommon/file_lock.hpp"
#include "libcommon/scope_guard.hpp"
#include "storage/storage_fixture.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace korvel::testing;

// Tests drive a FileStorage that the fixture's open() builds on a shared folder, with log lines
// captured by the fixture. Each test sets up the files directly: it writes queue text with
// put_text, changes permission bits, holds locks or deletes files. It then checks file texts,
// modes, inodes, the copies kept aside and the lines logged. Table-driven tests loop over cases
// and call open() again for each one, so every case starts from a fresh construction. Kept copies
// of a bad queue file are found by their name prefix.
class StorageTest : public StorageFixture {};

// Directory iteration order is unspecified, so a test that compares two copies sorts their texts
// before checking them.
std::vector<std::string> corrupt_copies(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string n = e.path().filename();
        if (n.starts_with("kws_shared.json.corrupt-")) out.push_back(e.path());
    }
    return out;
}

// A first open creates the missing folder, writes the empty queue in exactly this text, and
// touches an empty status file named after the node. The accessor paths checked here are the ones
// the other tests rely on.
TEST_F(StorageTest, AFreshFolderGetsBothFilesAndAnEmptyQueue) {
    open();
    EXPECT_TRUE(fs::is_directory(shared()));
    EXPECT_EQ(queue_text(), R"({"batch_queue": []})");
    EXPECT_EQ(storage->thispath(), shared() + "/kws_stats_" + node_uuid() + ".json");
    EXPECT_TRUE(fs::exists(storage->thispath()));
    EXPECT_EQ(fs::file_size(storage->thispath()), 0u);
    EXPECT_EQ(storage->queuepath(), queue_path());
    EXPECT_EQ(storage->starpath(), shared() + "/kws_stats_*.json");
    EXPECT_EQ(storage->basepath(), shared());
    EXPECT_EQ(storage->maxdelay(), 30);
    EXPECT_EQ(storage->storage().at("cls"), "files");
    EXPECT_TRUE(corrupt_copies(shared()).empty());
}

// Returns only the permission bits, or 0 when stat fails, so a missing file shows up as mode 0 in
// a failure message.
mode_t mode_of(const std::string& path) {
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0) return 0;
    return s.st_mode & 07777;
}

// The queue holds every queued batch's bearer token or cookies: no other user may read it. A
// status file holds no secret and every node reads it: it gets what the umask gives.
TEST_F(StorageTest, TheQueueFileIsNeverOpenToOtherUsers) {
    // With the umask fixed at 022, a status file created with 0666 gets 0666 & ~022 = 0644, which
    // is the mode the checks expect. The guard restores the umask even when an ASSERT leaves the
    // loop early.
    const mode_t old_umask = ::umask(022);
    ScopeGuard restore([&] { ::umask(old_umask); });
    struct Case {
        const char* name;
        std::optional<mode_t> before;  // bits of a queue file there before the start, none: no file
        // at_start is the mode after construction, and after_write is the mode after one append.
        mode_t at_start, after_write;
    } cases[] = {
        {"a new queue file is private", std::nullopt, 0600, 0600},
        {"a queue file open to everyone loses the others' bits at the start", 0644, 0640, 0640},
        {"a group shared by the nodes stays", 0660, 0660, 0660},
        {"bits given to others later are dropped by the next write", 0600, 0600, 0600},
    };
    // In the second case 0644 loses only the others' bits at the start: 0644 & ~0007 = 0640.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The storage is dropped before its folder is removed, so each case runs a new
        // construction on a new folder.
        storage.reset();
        fs::remove_all(shared());
        if (c.before) {
            fs::create_directory(shared());
            put_text(R"({"batch_queue": []})");
            ASSERT_EQ(::chmod(queue_path().c_str(), *c.before), 0);
        }
        open();
        EXPECT_EQ(mode_of(queue_path()), c.at_start) << std::oct << mode_of(queue_path());
        EXPECT_EQ(mode_of(storage->thispath()), 0644u);
        // Only the last case widens the bits to 0606 after the start, to show that the append's
        // write brings them back to 0600.
        if (std::string(c.name).starts_with("bits given")) ::chmod(queue_path().c_str(), 0606);
        ASSERT_TRUE(storage->batch_queue_append(make_batch("b")));
        EXPECT_EQ(mode_of(queue_path()), c.after_write) << std::oct << mode_of(queue_path());
        storage->write_thisnode(json::object{{node_uuid(), json::object{{"version", 1}}}});
        EXPECT_EQ(mode_of(storage->thispath()), 0644u);
    }

    // What a reset keeps of a queue file that did not parse holds the same credentials.
    storage.reset();
    // put_text copies the bits of the file it replaces. The chmod to 0644 then opens the broken
    // file to others before the reset, and the copy kept aside must still be private.
    put_text("{broken");
    ::chmod(queue_path().c_str(), 0644);
    open();
    std::vector<std::string> kept = corrupt_copies(shared());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    EXPECT_EQ(slurp(kept[0]), "{broken");
}

// The construction makes only one folder level, so a path whose parent is missing fails. A plain
// file already at the path also fails.
TEST_F(StorageTest, AFolderThatCannotBeMadeEndsTheConstruction) {
    // One level only: a missing parent is a failure of the file system.
    EXPECT_THROW(open([&](json::object& c) { c["shared_storage"].as_object()["path"] = dir.file("a/b"); }),
                 StorageIOError);
    dir.write("plain", "x");
    EXPECT_THROW(open([&](json::object& c) { c["shared_storage"].as_object()["path"] = dir.file("plain"); }),
                 StorageIOError);
}

// reset says whether construction rewrote the queue to empty, and kept says whether the old text
// was saved in a copy. An empty file is reset but no copy is kept. Valid documents, including one
// with no batch_queue key, stay byte-for-byte and on the same inode, so construction did not
// rewrite them.
TEST_F(StorageTest, StartUpResetOfTheQueueFile) {
    struct Case {
        const char* name;
        std::string content;
        bool reset;
        bool kept;
    } cases[] = {
        {"empty file", "", true, false},
        {"not JSON", "{\"batch_queue\": [{\"uuid\": \"half", true, true},
        {"not an object", "[1, 2]", true, true},
        {"queue not a list", "{\"batch_queue\": 7}", true, true},
        {"valid, other keys", "{\"other\": 1, \"batch_queue\": [{\"uuid\": \"u\"}]}", false, false},
        {"valid, no queue key", "{\"other\": 1}", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared());
        fs::create_directory(shared());
        put_text(c.content);
        ino_t before = inode_of(queue_path());
        open();
        if (c.reset) {
            EXPECT_EQ(queue_text(), R"({"batch_queue": []})");
        } else {
            EXPECT_EQ(queue_text(), c.content);
            EXPECT_EQ(inode_of(queue_path()), before);
        }
        auto copies = corrupt_copies(shared());
        if (c.kept) {
            ASSERT_EQ(copies.size(), 1u);
            // The copy's name is the queue file's name plus a suffix of at least ten digits.
            EXPECT_TRUE(std::regex_match(fs::path(copies[0]).filename().string(),
                                         std::regex(R"(kws_shared\.json\.corrupt-\d{10,})")));
            EXPECT_EQ(slurp(copies[0]), c.content);
        } else {
            EXPECT_TRUE(copies.empty());
        }
    }
}

// No open() runs before the first put_text, so there is no queue file yet and put_text skips the
// chmod. Two resets close together must not overwrite each other's copy: both texts survive.
TEST_F(StorageTest, TwoResetsInOneSecondKeepBothCopies) {
    fs::create_directory(shared());
    put_text("first");
    open();
    put_text("second");
    open();
    auto copies = corrupt_copies(shared());
    ASSERT_EQ(copies.size(), 2u);
    std::vector<std::string> texts{slurp(copies[0]), slurp(copies[1])};
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

// Reopening touches the status file. Its time, set five hours back, moves forward while the
// hand-written content stays as it was.
TEST_F(StorageTest, ConstructionTouchesWithoutChangingContent) {
    open();
    std::string status = storage->thispath();
    dir.write("shared/kws_stats_" + node_uuid() + ".json", "{\"x\": 1}");
    fs::last_write_time(status, fs::file_time_type::clock::now() - std::chrono::hours(5));
    auto old_time = fs::last_write_time(status);
    open();
    EXPECT_EQ(slurp(status), "{\"x\": 1}");
    EXPECT_GT(fs::last_write_time(status), old_time);
}

TEST_F(StorageTest, TheResetWaitsForTheQueueLockAndGivesUp) {
    open();
    LockedFile held = LockedFile::open(queue_path(), LockedFile::Mode::read_write, 0);
    EXPECT_THROW(open(), LockError);
}

TEST_F(StorageTest, StatusFilesWrittenAndReadBack) {
    open();
    json::object record{{"life_uuid", "L"},
                        {"node_url", "https://n1/"},
                        {"node_uuid", node_uuid()},
                        {"version", 20230200},
                        {"city", "Z\u00fcrich \xf0\x9f\x98\x80"}};
    json::object stats{{node_uuid(), record}};
    storage->write_thisnode(stats);
    // The record holds non-ASCII text, and it must come back equal after the write and read.
    EXPECT_EQ(storage->read_thisnode(), stats);
    // One line, non-ASCII escaped, surrogate pairs outside the basic plane.
    std::string text = slurp(storage->thispath());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The four-byte character in the record is written as a pair of escaped surrogates, not as raw
    // UTF-8.
    EXPECT_NE(text.find(R"(Z\u00fcrich \ud83d\ude00)"), std::string::npos);

    // Other nodes' files: a good one, an empty one, one that is not JSON, one that is not a map,
    // and names outside the pattern.
    json::object other{{"n2", json::object{{"version", 20220100}}}};
    dir.write("shared/kws_stats_n2.json", to_json(other));
    dir.write("shared/kws_stats_n3.json", "");
    dir.write("shared/kws_stats_n4.json", "{broken");
    dir.write("shared/kws_stats_n5.json", "[1]");
    dir.write("shared/kws_stats_n6.txt", "{\"n6\": {}}");
    dir.write("shared/.kws_stats_n7.json.tmp-abc", "{\"n7\": {}}");
    clear_log();
    json::object all = storage->read_allnodes();
    // Only names that match kws_stats_*.json are read, so the .txt file and the hidden temporary
    // file are ignored. n3, n4 and n5 are each skipped with one PANIC line, which is why exactly
    // three lines are logged.
    EXPECT_EQ(all, (json::object{{"n2", other.at("n2")}, {node_uuid(), record}}));
    for (const char* n : {"n3", "n4", "n5"})
        EXPECT_TRUE(logged("PANIC: JSON decode error reading '" + shared() + "/kws_stats_" + n + ".json'"))
            << n;
    EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(StorageTest, StatusFileIndentedInDebugMode) {
    open([](json::object& c) { c["kws_debug"] = true; });
    storage->write_thisnode(json::object{{"n", json::object{{"a", 1}}}});
    // With kws_debug set, the file is written with newlines and four-space indentation instead of
    // on one line.
    EXPECT_EQ(slurp(storage->thispath()), "{\n    \"n\": {\n        \"a\": 1\n    }\n}");
}

// An empty or unparsable file reads as an empty object and logs a PANIC line. A missing file also
// reads as empty but logs nothing.
TEST_F(StorageTest, RawReadsOfMissingOrBrokenFiles) {
    open();
    // Just touched: empty, which does not parse.
    EXPECT_EQ(storage->read_thisnode(), json::object{});
    EXPECT_TRUE(logged("PANIC: JSON decode error reading '" + storage->thispath() + "'"));
    fs::remove(storage->thispath());
    clear_log();
    EXPECT_EQ(storage->read_thisnode(), json::object{});
    EXPECT_TRUE(log_lines().empty());

    put_text(R"({"batch_queue": [], "k": "v"})");
    EXPECT_EQ(storage->read_shared(), (json::object{{"batch_queue", json::array{}}, {"k", "v"}}));
    put_text("nope");
    EXPECT_EQ(storage->read_shared(), json::object{});
    EXPECT_TRUE(logged("PANIC: JSON decode error reading '" + queue_path() + "'"));
    fs::remove(queue_path());
    EXPECT_EQ(storage->read_shared(), json::object{});
}

// None of the operations creates a queue file again after it has been deleted; each one throws
// instead. Only a new construction writes it back.
TEST_F(StorageTest, ADeletedQueueFileIsAnInputOutputErrorForEveryQueueOperation) {
    open();
    fs::remove(queue_path());
    EXPECT_THROW(storage->batch_queue_append(make_batch("a")), StorageIOError);
    EXPECT_THROW(storage->batch_queue_update(make_batch("a")), StorageIOError);
    EXPECT_THROW(storage->batch_queue_acquire("life"), StorageIOError);
    EXPECT_THROW(storage->batch_queue_cancel_scheduled("T1", "U1", "a"), StorageIOError);
    EXPECT_THROW(storage->batch_queue_readall(), StorageIOError);
    EXPECT_FALSE(fs::exists(queue_path()));
    // The next start makes it again.
    open();
    EXPECT_TRUE(storage->batch_queue_append(make_batch("a")));
}

TEST_F(StorageTest, AQueueFileThatStopsParsingIsKeptAsideAndTheOperationGoesOnOnAnEmptyQueue) {
    open();
    // Each operation meets the bad file first; each one works on an empty queue at once.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"append", [&] { EXPECT_TRUE(storage->batch_queue_append(make_batch("a"))); }},
        {"update", [&] { storage->batch_queue_update(make_batch("a")); }},
        {"acquire", [&] { EXPECT_FALSE(storage->batch_queue_acquire("life")); }},
        {"cancel", [&] { EXPECT_FALSE(storage->batch_queue_cancel_scheduled("T1", "U1", "a")); }},
        {"readall", [&] { EXPECT_TRUE(storage->batch_queue_readall().empty()); }},
    };
    // Each pair of bad text and operation starts from a new folder, so exactly one copy is
    // expected. Append and update each leave one record on the reset queue; the other operations
    // leave it empty.
    for (const std::string bad : {"{oops", "[]", R"({"batch_queue": {}})"}) {
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(bad + " / " + name);
            fs::remove_all(shared());
            fs::create_directory(shared());
            put_text(bad);
            clear_log();
            operation();
            auto copies = corrupt_copies(shared());
            ASSERT_EQ(copies.size(), 1u);
            EXPECT_EQ(slurp(copies[0]), bad);
            const json::array q = queue();
            if (std::string_view(name) == "append" || std::string_view(name) == "update")
                EXPECT_EQ(q.size(), 1u);
            else
                EXPECT_TRUE(q.empty());
            // Exactly one ERROR line is logged, and it names the copy kept aside.
            EXPECT_EQ(log_lines(), (std::vector<std::string>{"ERROR: Queue file '" + queue_path() +
                                                             "' did not parse; its content is kept in '" +
                                                             copies[0] + "' and the queue is reset"}));
        }
    }
}

TEST_F(StorageTest, ALockHeldElsewhereGivesALockErrorAndChangesNothing) {
    open();
    put_queue({make_batch("a")});
    std::string before = queue_text();
    // Held by another thread of this process through its own open file.
    std::promise<void> locked, done;
    // The first promise makes sure the lock is held before the checks begin. The second keeps the
    // thread holding it until they are done. The storage is expected to fail on a lock that
    // another open file holds, even within the same process.
    std::thread holder([&] {
        LockedFile f = LockedFile::open(queue_path(), LockedFile::Mode::read, 0);
        locked.set_value();
        done.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_THROW(storage->batch_queue_append(make_batch("b")), LockError);
    EXPECT_THROW(storage->batch_queue_acquire("life"), LockError);
    EXPECT_THROW(storage->batch_queue_readall(), LockError);
    EXPECT_THROW(storage->read_shared(), LockError);
    done.set_value();
    holder.join();
    EXPECT_EQ(queue_text(), before);
    // The append count stays at 0 after the failed append, and one successful append makes it 1.
    EXPECT_EQ(storage->queue_append_count(), 0);
    // The queue lock was released on the failure: the next operation goes through.
    EXPECT_TRUE(storage->batch_queue_append(make_batch("b")));
    EXPECT_EQ(storage->queue_append_count(), 1);
}

TEST_F(StorageTest, FactoryChecksTheSetting) {
    open();
    std::unique_ptr<BaseStorage> s = get_shared_storage(*config, {.lock_timeout = 0.3});
    ASSERT_NE(dynamic_cast<FileStorage*>(s.get()), nullptr);
    EXPECT_EQ(s->thispath(), storage->thispath());

    struct Case {
        json::value setting;
        std::string message;
    } cases[] = {
        {json::array{}, "Invalid storage type 'list' in config"},
        {"files", "Invalid storage type 'text' in config"},
        {json::object{{"cls", "s3"}, {"path", shared()}}, "Unimplemented 's3' storage"},
        {json::object{{"path", shared()}}, "Unimplemented 'unknown' storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        configure([&](json::object& cfg) { cfg["shared_storage"] = c.setting; });
        try {
            get_shared_storage(*config);
            ADD_FAILURE() << "no failure";
        } catch (const ConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A storage with no logger neither throws nor keeps its lines. After set_logger, only the PANIC
// line from the second read arrives, which shows the earlier line was dropped, not buffered.
TEST_F(StorageTest, LinesLoggedBeforeALoggerIsInstalledAreDropped) {
    open();
    FileStorage quiet(*config, {.lock_timeout = 0.3});
    put_text("{broken");
    EXPECT_NO_THROW(quiet.read_shared());
    std::vector<std::string> got;
    quiet.set_logger([&](const std::vector<std::string>& m, const LogOpts&) { got = m; });
    quiet.read_shared();
    EXPECT_EQ(got, std::vector<std::string>{"PANIC: JSON decode error reading '" + queue_path() + "'"});
}

}  // namespace
}  // namespace korvel
