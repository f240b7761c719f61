/*
 * Tests the resource database: turning a tenant, environment and start into one environment
 * object, handling single resources by their class, writing "file" resources inside the data
 * folder, loading and reloading the registered files, caching results for a lifetime, and walking
 * a tenant's base resources lazily. Each test builds a ResourcesFixture, writes JSON into one of
 * its files with put, then calls make to get a KorvelResources over those files. Failures are
 * turned into "Kind: message" text by kind_and_message, so expected errors and expected results
 * sit side by side in one case table. Resolutions take an explicit moment, so expiry is driven by
 * numbers rather than by waiting.
 */
#include "libresources/korvel_resources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "libcommon/child_process.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "resources/resources_fixture.hpp"
#include "support/io_trace.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::kind_and_message;
using testing::kNodeUrl;
using testing::kTenantHost;
using testing::ResourcesFixture;
using testing::ResourcesSetup;
using testing::slurp;

// The environment of a triple, or "Kind: message" of its failure.
std::string resolve(KorvelResources& r, const std::string& tenant, const std::string& env,
                    const std::string& start, double now = now_seconds()) {
    try {
        // The result is dereferenced and serialised with to_json, so a caller compares plain text
        // in the same key order and spacing as the expected values it parses.
        return to_json(*r.get_resources(tenant, env, start, now));
    } catch (...) {
        // Called inside the catch so it reads the exception being handled; any exception type
        // becomes text here and none escapes the helper.
        return kind_and_message();
    }
}

// ---- Resolution of a triple ------------------------------------------------------------------

TEST(Resources, StartOverlayLeavesTheBaseUnchanged) {
    ResourcesFixture f;
    f.put(f.own_file, R"({"tid:acme": {
        "env:prod": {
            "start:*": {"urn:a": {"cls": "env", "data": {"A": "1", "X": "base"}},
                        "urn:b": {"cls": "env", "data": {"B": "1"}}},
            "start:s1": {"urn:a": {"cls": "env", "data": {"A": "2"}}},
            "start:s2": {"urn:c": {"cls": "env", "data": {"C": "3"}}}
        },
        "env:bare": {"start:s1": {"urn:a": {"cls": "env", "data": {"A": "s"}}}}
    }})");
    auto r = f.make();
    // A copy taken before any resolution; the final check against it shows that applying start
    // overlays never changes the stored database.
    json::object stored = *r->resources();
    struct Case {
        std::string env, start, want;
    } cases[] = {
        {"prod", "*", R"({"A": "1", "X": "base", "B": "1"})"},
        // The start's object replaces the base's object of the same URN whole: no "X".
        {"prod", "s1", R"({"A": "2", "B": "1"})"},
        {"prod", "s2", R"({"A": "1", "X": "base", "B": "1", "C": "3"})"},
        {"prod", "*", R"({"A": "1", "X": "base", "B": "1"})"},
        {"bare", "*", "{}"},
        {"bare", "s1", R"({"A": "s"})"},
        {"prod", "nope", "InvalidResourceKey: Start 'nope' not found"},
        {"test", "*", "InvalidResourceKey: Environment 'test' not found"},
    };
    // Cases start at 2000 and step by 1000, far beyond the 300 s lifetime shown in the cache test,
    // so no case is answered from the cache of an earlier one.
    double now = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env + "/" + c.start);
        // A fresh moment beyond the lifetime each time, so that every case resolves anew.
        now += 1000;
        std::string got = resolve(*r, "acme", c.env, c.start, now);
        // Expected texts that begin with '{' are parsed and re-serialised to match to_json's form;
        // others are error texts compared as they are. For prod/s2, urn:a and urn:b come from
        // start:* and urn:c from s2, giving A, X, B and C.
        EXPECT_EQ(got, c.want.front() == '{' ? to_json(json::parse(c.want)) : c.want);
    }
    // An unknown tenant fails before any environment or start is looked at, with its own message
    // naming the key as given.
    EXPECT_EQ(resolve(*r, "other", "prod", "*"), "InvalidResourceKey: TenantID or Host 'other' not found");
    EXPECT_EQ(*r->resources(), stored);
}

TEST(Resources, LaterUrnWinsForAVariableSetTwice) {
    ResourcesFixture f;
    // File order is the reverse of URN order; "urn:B" sorts before "urn:a" (plain text order).
    f.put(f.own_file, R"({"tid:acme": {"env:prod": {"start:*": {
        "urn:b": {"cls": "env", "data": {"V": "from b", "ONLY_B": 1}},
        "urn:a": {"cls": "env", "data": {"V": "from a", "ONLY_A": [1]}},
        "urn:B": {"cls": "env", "data": {"V": "from B"}}
    }}}})");
    auto r = f.make();
    json::object env = *r->get_resources("acme", "prod", "*");
    // URNs are applied in sorted order, urn:B, urn:a, urn:b, whatever their order in the file, so
    // urn:b is applied last and its V stays; keys set only once (ONLY_A, ONLY_B) survive from
    // every URN.
    EXPECT_EQ(env.at("V"), "from b");
    EXPECT_EQ(env.at("ONLY_B"), 1);
    EXPECT_EQ(env.at("ONLY_A"), json::array{1});  // any JSON value is carried
}

// ---- Single resources -------------------------------------------------------------------------

TEST(Resources, HandleResourceClasses) {
    ResourcesFixture f;
    // Writing a file under lib creates the folder, so the "{lib}" cases point at a folder that
    // exists.
    f.dir.write("lib/.keep", "");
    const std::string lib = f.dir.file("lib");
    auto r = f.make();
    struct Case {
        std::string resource;  // JSON; "{lib}" stands for an existing folder
        std::string want;      // JSON of the contribution, or "Kind: message"
    } cases[] = {
        {R"({"cls": "env", "data": {"A": "1"}})", R"({"A": "1"})"},
        {R"({"cls": "env"})", "ResourceError: MISSING_DATA_IN_RESOURCE(urn=urn:x)"},
        {R"({"cls": "fs-local", "lpth": "{lib}"})", "{}"},
        {R"({"cls": "fs-local", "lpth": "{lib}",
             "toenv": {"P": "@lpth", "Q": "@nothere", "R": "plain", "S": "@", "T": "@cls", "U": "lpth"}})",
         R"({"P": "{lib}", "Q": "@nothere", "R": "plain", "S": "@", "T": "fs-local", "U": "lpth"})"},
        {R"({"cls": "fs-local", "lpth": "{lib}", "toenv": {"P": 5}})",
         "ResourceError: Invalid toenv value for 'P' in resource (urn=urn:x): must be a text"},
        {R"({"cls": "fs-local", "lpth": "{lib}/missing"})",
         "ResourceError: NOT_FOUNT: lpth = '{lib}/missing'"},
        {R"({"cls": "fs-local", "lpth": "{lib}/../etc/resources.json"})",
         "ResourceError: NOT_FOUNT: lpth = '{lib}/../etc/resources.json'"},
        {R"({"cls": "fs-local"})", "KeyError: 'lpth'"},
        {R"({"cls": "fs-nfs", "lpth": "{lib}"})", "ResourceError: UNIMPLEMENTED: cls = 'fs-nfs'"},
        {R"({"cls": "fs-cifs"})", "ResourceError: UNIMPLEMENTED: cls = 'fs-cifs'"},
        {R"({"cls": "weird", "data": {}})", "ResourceError: UNKNOWN: cls = 'weird'"},
        {R"({"cls": 7})", "ResourceError: UNKNOWN: cls = '7'"},
        {R"({"data": {"A": "1"}})", "ResourceError: UNKNOWN: cls = 'undefined'"},
        {"{}", "ResourceError: UNKNOWN: cls = 'undefined'"},
        {R"({"cls": "file", "data": "x"})", "KeyError: 'name'"},
        {R"("text")", "ResourceError: Invalid resource (urn=urn:x): must be a map"},
    };
    for (const auto& c : cases) {
        // fill_all puts the folder's path in place of "{lib}" in both the resource and the
        // expected text, so the expected paths match the real ones.
        std::string text = testing::fill_all(c.resource, "lib", lib);
        SCOPED_TRACE(text);
        std::string got;
        try {
            // "urn:x" is passed as the URN, which is why it appears in the expected error
            // messages. Under toenv, a value starting with "@" takes the resource field of that
            // name ("@lpth", "@cls"); "@nothere" and a lone "@" stay literal, as does a value
            // without "@".
            got = to_json(r->handle_resource("urn:x", json::parse(text)));
        } catch (...) {
            got = kind_and_message();
        }
        std::string want = testing::fill_all(c.want, "lib", lib);
        EXPECT_EQ(got, want.front() == '{' ? to_json(json::parse(want)) : want);
    }
}

TEST(Resources, UnknownClassPrintsInDebugModeOnly) {
    struct Case {
        bool debug;
        std::string resource, console;
    } cases[] = {
        {true, R"({"cls": "weird", "x": 1})",
         "Invalid resource detected:\nurn=urn:q\ndata={\"cls\": \"weird\", \"x\": 1}\n"},
        {true, R"({"data": 1})", "Invalid resource detected:\nurn=urn:q\ndata={\"data\": 1}\n"},
        {true, "{}", "Empty resource detected:\nurn=urn:q\n"},
        {false, R"({"cls": "weird"})", ""},
        {false, "{}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resource + (c.debug ? " debug" : ""));
        // Debug is a setup option, so each case builds its own fixture and resources object.
        ResourcesFixture f(ResourcesSetup{.debug = c.debug});
        auto r = f.make();
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(r->handle_resource("urn:q", json::parse(c.resource)), ResourceError);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    }
}

TEST(Resources, FileResourceWritesTheSamePathEachTime) {
    ResourcesFixture f;
    auto r = f.make();
    json::value res = json::parse(R"({"cls": "file", "name": "odbc.ini", "data": "[dsn]\nhost=db\n",
        "toenv": {"ODBCINI": "@name", "RAW": "name", "DATA": "@data"}})");
    // A "file" resource lands at the data folder joined with its name; "@name" in toenv gives that
    // full path and "@data" the content itself.
    const std::string want_path = f.data_dir + "/odbc.ini";
    // Two rounds show that a second write replaces the same file rather than adding another beside
    // it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        json::object got = r->handle_resource("urn:odbc", res);
        EXPECT_EQ(got.at("ODBCINI"), json::value(want_path));
        EXPECT_EQ(got.at("RAW"), "name");
        EXPECT_EQ(got.at("DATA"), "[dsn]\nhost=db\n");
        EXPECT_EQ(slurp(want_path), "[dsn]\nhost=db\n");
    }
    // Nothing but the file itself is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(f.data_dir), fs::directory_iterator{}), 1);

    // A sub-folder that exists is fine; one that does not is not created.
    fs::create_directory(f.data_dir + "/sub");
    // The path reported for "sub/./a.txt" has the "." part removed, giving data_dir/sub/a.txt.
    json::object sub = r->handle_resource(
        "urn:s",
        json::parse(R"({"cls": "file", "name": "sub/./a.txt", "data": "x", "toenv": {"F": "@name"}})"));
    EXPECT_EQ(sub.at("F"), json::value(f.data_dir + "/sub/a.txt"));
    // A missing sub-folder is an OSError, not a ResourceError, and the folder is not made.
    EXPECT_THROW(
        r->handle_resource("urn:s", json::parse(R"({"cls": "file", "name": "nosub/a.txt", "data": "x"})")),
        OSError);
}

TEST(Resources, FileResourceMissingDataLeavesAnEmptyFile) {
    ResourcesFixture f;
    auto r = f.make();
    // Writes under temp/data of the fixture folder, the same place the test then reads as
    // data_dir, so the old content is at the resource's path.
    f.dir.write("temp/data/cfg.txt", "old content");
    try {
        // The resource lacks "data": the call fails with a KeyError, yet the checks below find the
        // file there and emptied.
        r->handle_resource("urn:f", json::parse(R"({"cls": "file", "name": "cfg.txt"})"));
        ADD_FAILURE() << "no error";
    } catch (...) {
        EXPECT_EQ(kind_and_message(), "KeyError: 'data'");
    }
    EXPECT_TRUE(is_regular_file(f.data_dir + "/cfg.txt"));
    EXPECT_EQ(slurp(f.data_dir + "/cfg.txt"), "");
}

TEST(Resources, FileResourceNeverWritesOutsideTheDataFolder) {
    ResourcesFixture f;
    auto r = f.make();
    const std::string outside = f.dir.file("outside");
    fs::create_directory(outside);
    // A folder link inside the data folder that leads outside it; "link/escape.txt" must be
    // refused even though the name itself has no "..".
    fs::create_directory_symlink(outside, f.data_dir + "/link");
    f.dir.write("outside/victim.txt", "keep me");
    // A file link inside the data folder aimed at a file outside; writing "pointer.txt" must
    // replace the link and leave its target as it was.
    fs::create_symlink(outside + "/victim.txt", f.data_dir + "/pointer.txt");

    struct Case {
        std::string name;
        bool accepted;
    } cases[] = {
        {"../escape.txt", false},
        {"sub/../../escape.txt", false},
        {"/tmp/escape.txt", false},
        {f.dir.file("temp/escape.txt"), false},
        {"link/escape.txt", false},  // a folder inside that is a link to elsewhere
        {"", false},
        {".", false},
        {"..", false},
        // A link at the file's own path is replaced, its target untouched.
        {"pointer.txt", true},
        {"dots..txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::object res{{"cls", "file"}, {"name", c.name}, {"data", "payload"}};
        try {
            r->handle_resource("urn:evil", res);
            EXPECT_TRUE(c.accepted);
            // Accepted names leave a regular file holding the payload, not a link to one.
            EXPECT_EQ(slurp(f.data_dir + "/" + c.name), "payload");
            EXPECT_FALSE(fs::is_symlink(f.data_dir + "/" + c.name));
        } catch (...) {
            EXPECT_FALSE(c.accepted);
            // Each refused name, empty, "." and ".." included, gets the same message quoting the
            // name as given.
            EXPECT_EQ(kind_and_message(),
                      "ResourceError: Invalid file name in resource (urn=urn:evil): '" + c.name + "'");
        }
    }
    EXPECT_EQ(slurp(outside + "/victim.txt"), "keep me");
    EXPECT_FALSE(fs::exists(outside + "/escape.txt"));
    EXPECT_FALSE(fs::exists(f.dir.file("temp/escape.txt")));
    // /tmp is shared with other processes, so only a file there holding this test's payload counts
    // as an escape.
    EXPECT_FALSE(fs::exists("/tmp/escape.txt") && slurp("/tmp/escape.txt") == "payload");
}

TEST(Resources, FileResourceHonoursTheUmask) {
    ResourcesFixture f;
    auto r = f.make();
    json::value res = json::parse(R"({"cls": "file", "name": "odbc.ini", "data": "[dsn]\n"})");
    for (mode_t umask : {0022, 0027, 0077, 0002}) {
        SCOPED_TRACE(umask);
        mode_t old = ::umask(umask);
        r->handle_resource("urn:odbc", res);
        ::umask(old);
        struct stat s {};
        ASSERT_EQ(::stat((f.data_dir + "/odbc.ini").c_str(), &s), 0);
        // Permission bits follow the umask: with umask 0027 the file is 0640, with 0077 it is
        // 0600.
        EXPECT_EQ(s.st_mode & 07777, 0666 & ~umask);
    }
}

// A "file" resource whose replacement was reported is on disk: the process that wrote it is
// killed right after (SIGKILL, nothing flushed on exit) and the new content is there; the
// traced calls show that the file was forced to disk before its rename and the folder after.
TEST(Resources, AFileResourceSurvivesACrashOnceReported) {
    ResourcesFixture f;
    f.put(f.own_file, R"({"tid:acme": {"env:prod": {"start:*": {
        "urn:odbc": {"cls": "file", "name": "odbc.ini", "data": "[dsn]\nhost=new\n", "toenv": {"ODBCINI": "@name"}}}}}})");
    const std::string path = f.data_dir + "/odbc.ini";
    f.dir.write("temp/data/odbc.ini", "[dsn]\nhost=old\n");
    const std::string trace = f.dir.file("trace");
    {
        // The resolution runs in a child process whose traced calls go to the trace file; the
        // child is killed with the file replacement already reported.
        ChildProcess probe =
            testing::start_reported_probe({"resource", f.config_file, "acme", "prod", "*"}, trace);
        probe.kill();
        ASSERT_TRUE(probe.wait(5));
    }
    EXPECT_EQ(slurp(path), "[dsn]\nhost=new\n");
    // One entry in the folder: the temporary file used for the write was renamed into place and
    // none is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.data_dir), fs::directory_iterator{}), 1);

    std::vector<std::string> lines;
    for (const auto& l : testing::trace_lines(trace))
        if (l == "reported" || l.find(f.data_dir) != std::string::npos) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    const std::string tmp_prefix = f.data_dir + "/" + temporary_prefix("odbc.ini");
    ASSERT_TRUE(lines[0].starts_with("fsync " + tmp_prefix)) << lines[0];
    // Strips the leading "fsync " (6 characters) and the trailing result field to get the
    // temporary file's full path.
    const std::string tmp = lines[0].substr(6, lines[0].rfind(' ') - 6);
    EXPECT_EQ(lines[0], "fsync " + tmp + " 0");
    EXPECT_EQ(lines[1], "rename " + tmp + " " + path + " 0");
    // Order checked: the temporary file is forced to disk, renamed over the target, the folder is
    // forced to disk, and only then is the write reported.
    EXPECT_EQ(lines[2], "fsync " + f.data_dir + " 0");
    EXPECT_EQ(lines[3], "reported");
}

TEST(Resources, FileResourceNeedsTheDataFolder) {
    ResourcesFixture f;
    // With the data folder removed, a "file" resource cannot be written.
    fs::remove_all(f.data_dir);
    auto r = f.make();
    EXPECT_THROW(r->handle_resource("urn:f", json::parse(R"({"cls": "file", "name": "a", "data": "x"})")),
                 OSError);
    // The failing write does not recreate the folder.
    EXPECT_FALSE(fs::exists(f.data_dir));
}

// ---- Loading files ------------------------------------------------------------------------

TEST(Resources, OtherHostFileReplacesItsTenantWhole) {
    ResourcesFixture f;
    // The tenant file is keyed by names of its own, not by "tid:" keys; only the "second" entry's
    // environments are reachable under kTenantHost, and "first"'s env:old is not.
    f.put(f.tenant_file, R"({
        "first": {"env:old": {"start:*": {"urn:a": {"cls": "env", "data": {"E": "first"}}}}},
        "second": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"E": "second"}}}},
                   "env:test": {}}
    })");
    auto r = f.make();
    EXPECT_EQ(resolve(*r, kTenantHost, "prod", "*"), R"({"E": "second"})");
    EXPECT_EQ(resolve(*r, kTenantHost, "old", "*"), "InvalidResourceKey: Environment 'old' not found");
    EXPECT_EQ(resolve(*r, kTenantHost, "test", "*"), "{}");

    f.put(f.tenant_file,
          R"({"t": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"E": "new"}}}}}})");
    // Reloading the tenant file swaps the tenant's whole content: env:test, absent from the new
    // file, is gone.
    r->reload_one(kTenantHost);
    EXPECT_EQ(resolve(*r, kTenantHost, "test", "*"), "InvalidResourceKey: Environment 'test' not found");
    EXPECT_EQ(resolve(*r, kTenantHost, "prod", "*"), R"({"E": "new"})");
}

TEST(Resources, OwnFileThatLostATenantKeepsIt) {
    ResourcesFixture f;
    f.put(f.own_file, R"({
        "tid:a": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"T": "a"}}}}, "env:test": {}},
        "tid:b": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"T": "b"}}}}}
    })");
    auto r = f.make();
    f.put(f.own_file,
          R"({"tid:a": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"T": "a2"}}}}}})");
    // The own file no longer lists tid:b, yet b still resolves; tenants that remain in the file
    // are replaced.
    r->reload_one(kNodeUrl);
    EXPECT_EQ(resolve(*r, "b", "prod", "*"), R"({"T": "b"})");
    EXPECT_EQ(resolve(*r, "a", "prod", "*"), R"({"T": "a2"})");
    // A tenant of the file is replaced whole: its dropped environment is gone.
    EXPECT_EQ(resolve(*r, "a", "test", "*"), "InvalidResourceKey: Environment 'test' not found");
    // Stored order: tenants already known keep their place.
    std::vector<std::string> order;
    // Iteration follows stored order, so tid:a stays first after being replaced.
    for (const auto& kv : *r->resources()) order.emplace_back(kv.key());
    EXPECT_EQ(order, (std::vector<std::string>{"tid:a", "tid:b"}));
}

TEST(Resources, SingleTextRegistryIsTheOwnFileAndMissingFilesAreSkipped) {
    // A plain text path given as the registry is taken as the own file; it does not exist here.
    ResourcesFixture f(ResourcesSetup{.resources_db = json::value("/nonexistent/resources.json")});
    auto r = f.make();  // no error
    EXPECT_TRUE(r->resources()->empty());
    // A missing file is recorded with modification time 0.
    EXPECT_EQ(r->mtime("/nonexistent/resources.json"), 0);
    // Only registered URLs can be reloaded; any other is a KeyError.
    EXPECT_THROW(r->reload_one("https://unregistered.test"), KeyError);
}

TEST(Resources, FailedLoadChangesNothing) {
    ResourcesFixture f;
    const std::string good =
        R"({"tid:a": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"T": "a"}}}}}})";
    f.put(f.own_file, good);
    auto r = f.make();
    const double t0 = 5000;
    // Cached at t0; the check within the loop asks at t0 + 1, inside the lifetime, and must get
    // the same entry back.
    ResourceEnv cached = r->get_resources("a", "prod", "*", t0);
    const double recorded = r->mtime(f.own_file);
    ASSERT_GT(recorded, 0);
    json::object before = *r->resources();

    struct Case {
        std::string text, error_prefix;
    } cases[] = {
        {R"({"tid:b": )", "JsonParseError: "},
        {"[1, 2]", "ResourceError: Invalid resource database '" + f.own_file + "': must be a map"},
        {R"({"tid:b": {}, "tid:c": "x"})",
         "ResourceError: Invalid resource database '" + f.own_file + "': 'tid:c' must be a map"},
        {"{\"tid:b\": {\"env:\xFF\": {}}}", "JsonParseError: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        f.put(f.own_file, c.text);
        // A later modification time, as the change watcher would see it.
        fs::last_write_time(f.own_file, fs::last_write_time(f.own_file) + std::chrono::seconds(10));
        try {
            r->reload_one(kNodeUrl);
            ADD_FAILURE() << "no error";
        } catch (...) {
            std::string e = kind_and_message();
            // rfind with start 0 matches only at position 0, so this checks that the message
            // begins with the prefix.
            EXPECT_EQ(e.rfind(c.error_prefix, 0), 0u) << e;
        }
        EXPECT_EQ(*r->resources(), before);
        // The recorded modification time stays that of the last good load, so the bad content is
        // not taken as already loaded.
        EXPECT_EQ(r->mtime(f.own_file), recorded);
        EXPECT_EQ(r->get_resources("a", "prod", "*", t0 + 1), cached);  // cache not emptied
    }
}

// ---- The result cache -----------------------------------------------------------------------

TEST(Resources, CacheServesUntilExpiryOrReload) {
    ResourcesFixture f;
    auto env = [](const std::string& v) {
        return R"({"tid:a": {"env:prod": {"start:*": {"urn:a": {"cls": "env", "data": {"V": ")" + v +
               R"("}}}}}})";
    };
    f.put(f.own_file, env("1"));
    auto r = f.make();
    const double t0 = 10'000;
    ResourceEnv first = r->get_resources("a", "prod", "*", t0);
    f.put(f.own_file, env("2"));  // changed, not yet reloaded
    // At t0 + 300 the entry is still inside its lifetime and is served as is, though the file has
    // changed.
    EXPECT_EQ(r->get_resources("a", "prod", "*", t0 + 300), first);
    // At t0 + 301 the entry has expired and is resolved anew: a different entry, still "1" because
    // the database is only reread by a reload.
    ResourceEnv expired = r->get_resources("a", "prod", "*", t0 + 301);
    EXPECT_NE(expired, first);
    EXPECT_EQ(expired->at("V"), "1");  // the database itself is unchanged until a reload

    EXPECT_EQ(r->get_resources("a", "prod", "*", t0 + 302), expired);
    r->reload_one(kNodeUrl);
    // A reload empties the whole result cache.
    EXPECT_EQ(r->rescache().size(), 0u);
    EXPECT_EQ(r->get_resources("a", "prod", "*", t0 + 303)->at("V"), "2");

    // A failed resolution stores nothing.
    f.put(f.own_file, R"({"tid:a": {"env:prod": {"start:*": {"urn:a": {"cls": "env"}}}}})");
    r->reload_one(kNodeUrl);
    // A resource without "data" fails resolution, and the failure leaves no cache entry behind.
    EXPECT_THROW(r->get_resources("a", "prod", "*", t0 + 304), ResourceError);
    EXPECT_EQ(r->rescache().size(), 0u);
}

TEST(Resources, ReloadDuringResolutionsLeavesNoStaleEntry) {
    ResourcesFixture f;
    // A "file" resource makes each resolution slow enough for loads to overlap it.
    auto db = [](int v) {
        return R"({"tid:a": {"env:prod": {"start:*": {
            "urn:a": {"cls": "env", "data": {"V": )" +
               std::to_string(v) + R"(}},
            "urn:f": {"cls": "file", "name": "f.txt", "data": "x"}}}}})";
    };
    f.put(f.own_file, db(0));
    auto r = f.make();
    constexpr int kReaders = 2;
    std::atomic<bool> stop{false};
    std::atomic<int> epoch{0};
    // Each reader's latest finished epoch: the epoch it read before starting its lookup, stored
    // only after the lookup ends.
    std::array<std::atomic<int>, kReaders> done_epoch{};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] {
            while (!stop) {
                int e = epoch.load();
                r->get_resources("a", "prod", "*");
                done_epoch[i] = e;
            }
        });
    int stale = 0;
    for (int v = 1; v <= 20; ++v) {
        // Emptied first so that the readers are busy resolving the old database when it loads.
        r->rescache().clear();
        f.put(f.own_file, db(v));
        r->reload_one(kNodeUrl);
        // Set only after the reload returns, so a reader that reads v began its lookup after the
        // new database was in place.
        epoch = v;
        // Once every reader has finished a lookup begun after the load, none from before it is
        // still running: whatever the cache holds now must be the new database's.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (auto& d : done_epoch)
            while (d.load() < v && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // V holds the reload's number, so a value other than v means an entry resolved from the
        // old database was stored after the reload.
        if (r->get_resources("a", "prod", "*")->at("V") != v) ++stale;
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(stale, 0);
}

// ---- All base resources of a tenant -------------------------------------------------------------

TEST(Resources, AllAmbientiResolvesLazilyInOrder) {
    ResourcesFixture f;
    f.put(f.own_file, R"({"tid:a": {
        "env:b": {"start:*": {"urn:2": {"cls": "env", "data": {"PATH_AMBIENTE": "/b2"}},
                              "urn:1": {"cls": "file", "name": "b1.txt", "data": "b1",
                                        "toenv": {"PATH_AMBIENTE": "@name"}}},
                  "start:x": {"urn:9": {"cls": "env", "data": {"X": "not a base resource"}}}},
        "env:none": {"start:x": {}},
        "env:a": {"start:*": {"urn:z": {"cls": "bogus"},
                              "urn:y": {"cls": "env", "data": {"DEFAULT_HOST": "ctree"}}}}
    }})");
    auto r = f.make();
    // Nothing resolves yet: each next() resolves one base resource (start:* only) and yields its
    // contribution.
    AmbientiSequence seq = r->get_resources_all_ambienti("a");
    EXPECT_FALSE(fs::exists(f.data_dir + "/b1.txt"));  // nothing resolved before it is taken

    auto first = seq.next();
    ASSERT_TRUE(first);
    // env:b comes first as in the file, and within it urn:1 sorts before urn:2, so the "file"
    // resource is written and yielded first.
    EXPECT_EQ(first->at("PATH_AMBIENTE"), json::value(f.data_dir + "/b1.txt"));
    EXPECT_TRUE(fs::exists(f.data_dir + "/b1.txt"));
    EXPECT_EQ(to_json(*seq.next()), R"({"PATH_AMBIENTE": "/b2"})");
    EXPECT_EQ(to_json(*seq.next()), R"({"DEFAULT_HOST": "ctree"})");
    // env:none has no base resources and yields nothing; env:a's urn:y comes before urn:z, whose
    // bad class throws when it is reached.
    EXPECT_THROW(seq.next(), ResourceError);  // the failure surfaces at its own resource
    // After the failure the sequence is ended and yields nothing more.
    EXPECT_FALSE(seq.next());

    int n = 0;
    // Each item adds at least 1 even when empty, so n = 0 shows that an unknown tenant yields no
    // items, not empty ones.
    for (const auto& m : r->get_resources_all_ambienti("unknown")) n += static_cast<int>(m.size()) + 1;
    EXPECT_EQ(n, 0);

    // The range form stops at the same failure.
    std::vector<std::string> seen;
    try {
        for (const auto& m : r->get_resources_all_ambienti("a")) seen.push_back(to_json(m));
        ADD_FAILURE() << "no error";
    } catch (const ResourceError& e) {
        EXPECT_STREQ(e.what(), "UNKNOWN: cls = 'bogus'");
    }
    // The range form yields the three good contributions before the failure ends the loop.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Resources, LoggerInstalledLater) {
    ResourcesFixture f;
    auto r = f.make();
    // Logged before any logger is installed: the message is dropped, not kept for the logger set
    // later.
    r->log({"dropped"});
    std::vector<std::string> got;
    r->set_logger([&](const std::vector<std::string>& m, const LogOpts& o) {
        got.insert(got.end(), m.begin(), m.end());
        EXPECT_TRUE(o.dotrace);
    });
    // The messages and options reach the installed logger as given.
    r->log({"one", "two"}, LogOpts{.dotrace = true});
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace korvel
