/*
 * Pins the shared helpers by calling each with fixed inputs and comparing exact outputs: UUID
 * forms, signal names, path normalisation, the bytes_warning check of a return body, error text,
 * log blocks and value cutting, the time-bounded cache, and base64. No test shares state with
 * another. Each builds its own inputs, and the tests that capture standard output start and read
 * the capture around one call, so only that call's printing is compared.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "libcommon/body.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/log.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/sig_names.hpp"
#include "libcommon/timed_cache.hpp"
#include "libcommon/uuid.hpp"

namespace korvel {
namespace {

TEST(Uuid, NameBasedOfTheNodeUrl) {
    // The name-based form must be the same on every run and on every node for the same URL, so it
    // is compared against one fixed string.
    EXPECT_EQ(uuid5_url("https://127.0.0.1:8443/"), "793d2401-4f2c-5545-928e-bfa0906958aa");
}

TEST(Uuid, TimeAndRandomFormsAreVersioned) {
    std::string a = uuid1(), b = uuid4();
    ASSERT_EQ(a.size(), 36u);
    ASSERT_EQ(b.size(), 36u);
    // Index 14 is the version digit of the 36-character dashed form, so it tells the time-based
    // and random forms apart; two successive random values are expected to differ.
    EXPECT_EQ(a[14], '1');
    EXPECT_EQ(b[14], '4');
    EXPECT_NE(uuid4(), b);
}

TEST(SigNames, StandardSignalsAndUnknown) {
    EXPECT_EQ(signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
    EXPECT_EQ(signal_name(SIGINT), "SIGINT");
    // SIGABRT and SIGIOT share a number: the name that sorts last wins.
    EXPECT_EQ(signal_name(SIGABRT), "SIGIOT");
    // A number with no name comes back as UNKNOWN(n) instead of throwing.
    EXPECT_EQ(signal_name(12345), "UNKNOWN(12345)");
    for (const auto& [num, name] : SIG_NAMES()) EXPECT_EQ(name.find('_'), std::string::npos);
}

TEST(Paths, Normalisation) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/../c", "/a/c"}, {"a/./b//c/", "a/b/c"}, {"../x", "../x"}, {"/../x", "/x"}, {"", "."},
        {"a/..", "."},         {"//a", "//a"},         {"///a", "/a"},
    };
    // The cases pin these rules: '..' at the root is dropped ('/../x' gives '/x'), a leading '..'
    // of a relative path is kept, an empty result is '.', and exactly two leading slashes stay
    // while three or more collapse to one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normpath(c.in), c.out);
    }
    // '..' inside the path counts before the test, so '/srv/env/a/../b.json' is within. The test
    // matches whole path parts, so '/srv/environ' is not within '/srv/env' though it starts with
    // it.
    EXPECT_TRUE(path_is_within("/srv/env/a/../b.json", "/srv/env"));
    EXPECT_FALSE(path_is_within("/srv/env/../other/b.json", "/srv/env"));
    EXPECT_FALSE(path_is_within("/srv/environ", "/srv/env"));
    EXPECT_EQ(dirname_of("/srv/app/temp"), "/srv/app");
}

TEST(BytesWarning, TextBytesAndNothing) {
    EXPECT_EQ(bytes_warning(Bytes{"abc"}, "t"), "abc");
    // A Text body is returned unchanged but prints a warning naming the caller. A null Body prints
    // an error line and throws a KorvelError whose text names the caller and 'null'.
    testing::internal::CaptureStdout();
    EXPECT_EQ(bytes_warning(Text{"\xc3\xa9"}, "handle_registered_path"), "\xc3\xa9");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning in handle_registered_path: return text\n");
    testing::internal::CaptureStdout();
    try {
        bytes_warning(Body{}, "batch_run_thread");
        FAIL();
    } catch (const KorvelError& e) {
        EXPECT_STREQ(e.what(), "BAD_DATA_TYPE('batch_run_thread','null')");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in batch_run_thread: return null\n");
}

TEST(ErrorText, EndsWithKindAndMessage) {
    try {
        throw ConfigError("Missing parameter: 'x'");
    } catch (...) {
        // Read inside the catch, where the exception in flight is the one just thrown; the text
        // carries the throwing file's name and ends with kind and message.
        std::string t = current_error_text();
        EXPECT_NE(t.find("common_test.cpp"), std::string::npos);
        EXPECT_TRUE(t.ends_with("ConfigError: Missing parameter: 'x'\n")) << t;
    }
}

TEST(LogBlock, EveryMessageGetsTheSameStampAndOnlyFirstLinesArePrefixed) {
    // Each message gets the same stamp and ' - ', a later line inside a message gets none, the
    // trace follows as given, and the trailing parts are joined with no separator.
    std::string block = format_log_block({"one", "two\nmore"}, "TRACE\n", {"a", "b"}, 0);
    std::string stamp = log_timestamp(0);
    EXPECT_EQ(block, stamp + " - one\n" + stamp + " - two\nmore\nTRACE\nab");
    EXPECT_EQ(stamp.size(), 24u);  // "Thu Jan  1 00:00:00 1970"
}

TEST(LogBlock, LongValuesAreCutWithTheCountOfWhatWasCut) {
    struct Case {
        std::string text;
        size_t max;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcdef", 4, "abcd...[2 bytes cut]"},
        {std::string(70000, 'h'), kLogValueMax, std::string(kLogValueMax, 'h') + "...[69700 bytes cut]"},
        // "é" is two bytes: a cut inside it keeps the character whole out.
        {"abc\xC3\xA9z", 4, "abc...[3 bytes cut]"},
        {"abc\xC3\xA9z", 5, "abc\xC3\xA9...[1 bytes cut]"},
    };
    // A cut reports the bytes it dropped: 70000 bytes at kLogValueMax keep that many and report
    // 69700, so the limit is 300. A cut that would split the two-byte 'é' backs off to its start,
    // so at 4 both it and 'z' (3 bytes) go.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(cut_for_log(c.text, c.max), c.expected);
    }
}

TEST(TimedCache, FreshStaleAndSweep) {
    TimedCache<std::string, int> c;
    c.store("a", 1, 100.0);
    EXPECT_EQ(c.get_fresh("a", 10, 110.0), 1);  // stored + lifetime not earlier than now
    // Freshness is store time plus lifetime against now: 100 + 10 = 110 is fresh at 110.0 and
    // stale at 110.5, yet the stale entry stays until a sweep.
    EXPECT_FALSE(c.get_fresh("a", 10, 110.5));
    EXPECT_TRUE(c.lookup("a"));
    EXPECT_EQ(c.sweep(10, 111.0), 1u);
    EXPECT_FALSE(c.lookup("a"));
}

TEST(TimedCache, SweepKeepsEntriesStoredAtTimeZeroAndEntriesExactlyAtTheirLifetime) {
    TimedCache<std::string, int> c;
    c.store("zero", 0, 0.0);
    c.store("old", 1, 100.0);
    c.store("edge", 2, 700.0);
    c.store("new", 3, 900.0);
    EXPECT_EQ(cache_cleanup_function(c, 300, 1000.0), 1u);  // "edge": stored + 300 == now stays
    // Stored at 0 with lifetime 300 and now 1000, this entry is past its lifetime yet kept, so a
    // zero store time escapes the rule.
    EXPECT_TRUE(c.lookup("zero"));
    EXPECT_FALSE(c.lookup("old"));
    EXPECT_TRUE(c.lookup("edge"));
    EXPECT_TRUE(c.lookup("new"));
    // Half a second later 700 + 300 < 1000.5, so 'edge' goes, leaving 'zero' and 'new'.
    EXPECT_EQ(cache_cleanup_function(c, 300, 1000.5), 1u);
    EXPECT_FALSE(c.lookup("edge"));
    EXPECT_EQ(c.size(), 2u);
}

// A caller that chooses the keys cannot grow a cache past its bound: each new key evicts the
// entry stored longest ago; storing a key again makes it the newest.
TEST(TimedCache, DistinctKeysStayWithinTheBoundEvictingTheOldest) {
    TimedCache<std::string, int> c;
    // The extra parentheses keep the template's comma from splitting the macro arguments.
    EXPECT_EQ(c.max_entries(), (TimedCache<std::string, int>::kDefaultMaxEntries));
    c.set_max_entries(3);
    c.store("a", 1, 10.0);
    c.store("b", 2, 20.0);
    c.store("c", 3, 30.0);
    c.store("a", 4, 40.0);  // refreshed: now the newest
    c.store("d", 5, 50.0);  // evicts "b"
    EXPECT_EQ(c.size(), 3u);
    EXPECT_FALSE(c.lookup("b"));
    EXPECT_EQ(c.lookup("a")->value, 4);
    // Ten thousand distinct keys still leave three entries, the last three stored: k9997 to k9999.
    for (int i = 0; i < 10000; ++i) c.store("k" + std::to_string(i), i, 100.0 + i);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_TRUE(c.lookup("k9999"));
    EXPECT_TRUE(c.lookup("k9997"));
    EXPECT_FALSE(c.lookup("k9996"));

    c.set_max_entries(1);  // a smaller bound applies at once
    EXPECT_EQ(c.size(), 1u);
    EXPECT_TRUE(c.lookup("k9999"));
    c.erase("k9999");
    c.store("x", 1, 1.0);
    // 'x' (stored at 1, lifetime 10, now 100) is the one entry swept, so the cache is empty before
    // the bound drops to zero.
    EXPECT_EQ(c.sweep(10, 100.0), 1u);
    c.set_max_entries(0);  // a cache bounded at nothing stores nothing
    c.store("y", 1, 1.0);
    EXPECT_EQ(c.size(), 0u);
}

}  // namespace
}  // namespace korvel

#include "libcommon/base64.hpp"

namespace korvel {
namespace {

TEST(Base64, MimeLinesAndUrlForm) {
    EXPECT_EQ(base64_encode_mime(""), "");
    EXPECT_EQ(base64_encode_mime("ab"), "YWI=\n");
    std::string data(100, 'x');
    std::string mime = base64_encode_mime(data);
    // Encoding 100 bytes gives 136 characters, broken after the first 76, and the output ends with
    // a newline.
    EXPECT_EQ(mime.find('\n'), 76u);
    EXPECT_EQ(mime.back(), '\n');
    EXPECT_EQ(base64_decode(mime), data);
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_decode("-_8"), "\xfb\xff");
    // A decode that fails yields a false value instead of throwing: the URL alphabet has no '+',
    // and the standard decoder needs padding and refuses '=' before the end.
    EXPECT_FALSE(base64url_decode("a+b"));
    EXPECT_FALSE(base64_decode("YWI"));  // padding required in the standard form
    EXPECT_FALSE(base64_decode("Y=WI"));
}

}  // namespace
}  // namespace korvel
