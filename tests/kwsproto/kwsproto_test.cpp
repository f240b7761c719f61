#include "libkwsproto/kwsproto.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "libcommon/errors.hpp"

namespace korvel {
namespace {

using namespace std::string_literals;
const std::string kMagic = "KWS\x13\x07"s;

TEST(KwsWords, EveryConstantIsMagicThenItsBytes) {
    struct Case {
        std::string_view word;
        std::string tail;
    } cases[] = {
        {ONLINE, "|online"},
        {TIMEDOUT, "|timedout"},
        {SUBMIT, "|submit"},
        {PING, "|ping"},
        {PONG, "|pong"},
        {REGISTER_ACK, "|ack|register"},
        {TIMEDOUT_ACK, "|ack|timedout"},
        {PROGRESS_ACK, "|ack|progress"},
        {RETCODE_TEMPLATE, "|retcode|"},
        {REGISTER_TEMPLATE, "|register|"},
        {PROGRESS_TEMPLATE, "|progress|"},
        {TRACEBACK_TEMPLATE, "|traceback|"},
    };
    EXPECT_EQ(MAGIC, (std::string{'K', 'W', 'S', '\x13', '\x07'}));
    EXPECT_EQ(MAGIC.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(std::string(c.word), kMagic + c.tail);
    }
}

// Fixed-word testers: true only for the exact frame, not for a prefix, an extension, another
// word or the word without its magic.
TEST(KwsWords, FixedTestersNeedTheWholeFrame) {
    struct Case {
        const char* name;
        std::function<bool(std::string_view)> test;
        std::string_view word;
    } cases[] = {
        {"online", is_online, ONLINE},
        {"timedout", is_timedout, TIMEDOUT},
        {"submit", is_submit, SUBMIT},
        {"ping", is_ping, PING},
        {"register_ack", is_register_ack, REGISTER_ACK},
        {"timedout_ack", is_timedout_ack, TIMEDOUT_ACK},
        {"progress_ack", is_progress_ack, PROGRESS_ACK},
    };
    const std::string_view all[] = {ONLINE, TIMEDOUT,     SUBMIT,       PING,
                                    PONG,   REGISTER_ACK, TIMEDOUT_ACK, PROGRESS_ACK};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string w(c.word);
        EXPECT_TRUE(c.test(w));
        EXPECT_FALSE(c.test(w + "x"));
        EXPECT_FALSE(c.test(w + '\0'));
        EXPECT_FALSE(c.test(w.substr(0, w.size() - 1)));
        EXPECT_FALSE(c.test(w.substr(MAGIC.size())));
        EXPECT_FALSE(c.test(""));
        std::string other_magic = w;
        other_magic[4] = '\x08';
        EXPECT_FALSE(c.test(other_magic));
        for (auto o : all) {
            if (o == c.word) continue;
            EXPECT_FALSE(c.test(o)) << "matched " << o.substr(5);
        }
    }
    EXPECT_FALSE(is_ping(PONG));
}

TEST(KwsWords, PrefixTestersNeedTheTrailingBar) {
    struct Case {
        const char* name;
        std::function<bool(std::string_view)> test;
        std::string_view prefix;
    } cases[] = {
        {"retcode", is_retcode, RETCODE_TEMPLATE},
        {"register", is_register, REGISTER_TEMPLATE},
        {"progress", is_progress, PROGRESS_TEMPLATE},
        {"traceback", is_traceback, TRACEBACK_TEMPLATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p(c.prefix);
        EXPECT_TRUE(c.test(p));
        EXPECT_TRUE(c.test(p + "anything|at all"));
        EXPECT_FALSE(c.test(p.substr(0, p.size() - 1)));        // no trailing "|"
        EXPECT_FALSE(c.test(p.substr(0, p.size() - 1) + "x"));  // a longer name
        EXPECT_FALSE(c.test(p.substr(MAGIC.size())));
        EXPECT_FALSE(c.test(std::string(ONLINE)));
    }
    EXPECT_FALSE(is_register(REGISTER_ACK));
    EXPECT_FALSE(is_progress(PROGRESS_ACK));
}

TEST(KwsWords, NumberBuildersAndReadersRoundTrip) {
    const std::int64_t values[] = {0, 1, 200, 500, -1, -200, 65535, INT64_MAX, INT64_MIN};
    for (auto v : values) {
        SCOPED_TRACE(v);
        std::string r = create_retcode(v);
        EXPECT_EQ(r, kMagic + "|retcode|" + std::to_string(v));
        EXPECT_EQ(read_retcode(r), v);
        std::string p = create_progress(v);
        EXPECT_EQ(p, kMagic + "|progress|" + std::to_string(v));
        EXPECT_EQ(read_progress(p), v);
    }
    EXPECT_EQ(create_retcode(200), kMagic + "|retcode|200");
    EXPECT_EQ(create_retcode(-7), kMagic + "|retcode|-7");
    EXPECT_EQ(read_progress(kMagic + "|progress|042"), 42);
}

TEST(KwsWords, NumberReadersRefuseWhatIsNotADecimalInteger) {
    const std::string bad[] = {
        "", "abc", "12a", " 12", "12 ", "1.5", "-", "--1", "0x10", "1|2", "99999999999999999999", "\xd9\xa3"};
    for (const auto& tail : bad) {
        SCOPED_TRACE(tail);
        // A retcode word without digits is still a retcode word; reading it fails.
        EXPECT_TRUE(is_retcode(std::string(RETCODE_TEMPLATE) + tail));
        EXPECT_THROW(read_retcode(std::string(RETCODE_TEMPLATE) + tail), ValueError);
        EXPECT_THROW(read_progress(std::string(PROGRESS_TEMPLATE) + tail), ValueError);
    }
    try {
        read_retcode(RETCODE_TEMPLATE);
        FAIL();
    } catch (const KorvelError& e) {
        EXPECT_EQ(e.kind(), "ValueError");
    }
}

TEST(KwsWords, ReadersGiveNothingForOtherWords) {
    const std::string others[] = {std::string(ONLINE),
                                  std::string(PROGRESS_ACK),
                                  std::string(REGISTER_ACK),
                                  create_traceback("E", {"x"}),
                                  "",
                                  "retcode|200",
                                  "|retcode|200"};
    for (const auto& f : others) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(read_retcode(f));
        EXPECT_FALSE(read_progress(f));
        EXPECT_FALSE(read_register(f));
    }
    EXPECT_FALSE(read_traceback(create_register("delete", "/x")));
    EXPECT_FALSE(read_retcode(create_progress(5)));
    EXPECT_FALSE(read_progress(create_retcode(5)));
}

TEST(KwsWords, RegisterSplitsAtTheFirstBarOnly) {
    EXPECT_EQ(create_register("delete", "/tmp/a"), kMagic + "|register|delete|/tmp/a");
    struct Case {
        std::string frame;
        std::vector<std::string> parts;
    } cases[] = {
        {create_register("delete", "/tmp/a"), {"delete", "/tmp/a"}},
        {create_register("deltree", "/a|b|c"), {"deltree", "/a|b|c"}},
        {create_register("x", ""), {"x", ""}},
        {create_register("", "v"), {"", "v"}},
        {kMagic + "|register|onlyclass", {"onlyclass"}},
        {kMagic + "|register|", {""}},
        {create_register("win32com.__gen_path__", "/c/\xc3\xa9|"), {"win32com.__gen_path__", "/c/\xc3\xa9|"}},
        {create_register("raw", "\xff\xfe"), {"raw", "\xff\xfe"}},  // register values stay bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_TRUE(is_register(c.frame));
        EXPECT_EQ(read_register(c.frame), c.parts);
    }
}

TEST(KwsWords, TracebackJoinsLinesAndKeepsBarsInTheText) {
    std::string f = create_traceback("ZeroDivisionError", {"line one\n", "line two\n"});
    EXPECT_EQ(f, kMagic + "|traceback|ZeroDivisionError|line one\nline two\n");
    EXPECT_EQ(read_traceback(f), (std::vector<std::string>{"ZeroDivisionError", "line one\nline two\n"}));
    EXPECT_EQ(create_traceback("E", {}), kMagic + "|traceback|E|");
    EXPECT_EQ(read_traceback(create_traceback("E", {"a|b", "|c"})), (std::vector<std::string>{"E", "a|b|c"}));
    EXPECT_EQ(read_traceback(kMagic + "|traceback|NoText"), (std::vector<std::string>{"NoText"}));
    EXPECT_EQ(read_traceback(create_traceback("Err\xc3\xa8", {"\xe2\x82\xac"})),
              (std::vector<std::string>{"Err\xc3\xa8", "\xe2\x82\xac"}));
    try {
        read_traceback(create_traceback("E", {"bad \xc3("}));
        FAIL();
    } catch (const KorvelError& e) {
        EXPECT_EQ(e.kind(), "UnicodeDecodeError");
    }
}

TEST(KwsWords, SubmitMessageHasThreeFramesAndTheJsonInOrder) {
    auto svc = boost::json::parse(R"({"program": "p", "worker-timeout": 5, "audience": ["a"]})").as_object();
    auto ses = boost::json::parse(R"({"ses": {"username": "Jos\u00e9"}, "auth": {}})").as_object();
    auto res = boost::json::parse(R"({"PATH": "/x/y", "N": 1.5})").as_object();
    auto frames = create_submit(svc, ses, res, "");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(is_submit(frames[0]));
    EXPECT_EQ(frames[1],
              R"({"SVC": {"program": "p", "worker-timeout": 5, "audience": ["a"]}, )"
              R"("SES": {"ses": {"username": "Jos\u00e9"}, "auth": {}}, "RES": {"PATH": "/x/y", "N": 1.5}})");
    EXPECT_EQ(frames[2], "");
    auto with_body = create_submit({}, {}, {}, std::string("a\0b", 3));
    EXPECT_EQ(with_body[1], R"({"SVC": {}, "SES": {}, "RES": {}})");
    EXPECT_EQ(with_body[2], std::string("a\0b", 3));
}

TEST(KwsWords, Utf8Check) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc3", false},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\x80", false},
        {"a\xe2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

}  // namespace
}  // namespace korvel
