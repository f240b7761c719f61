// The lazily read queue document must always write what writing the whole document would:
// batches in the writer's own form are kept as text, everything else is parsed and written anew.

#include "libstorage/queue_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <regex>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "storage/storage_fixture.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::make_batch;

const std::optional<int> kForms[] = {std::nullopt, 4};

/// Reads `text`, kept alive for the whole test program as the document needs.
QueueDocument read(std::string text, std::optional<int> indent) {
    static std::deque<std::string> texts;
    texts.push_back(std::move(text));
    auto doc = QueueDocument::read(texts.back(), "q.json", indent);
    if (!doc) throw std::runtime_error("no document");
    return std::move(*doc);
}

/// Texts equal but for real numbers that differ in their last bits: the JSON reader does not
/// always read a number's text to the nearest double, so whatever is parsed and written again
/// may move by a bit.
::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
    static const std::regex number(R"(-?\d+(\.\d+)?([eE][-+]?\d+)?)");
    auto skeleton = [&](const std::string& t, std::vector<double>& values) {
        std::string out;
        auto last = t.cbegin();
        for (std::sregex_iterator it(t.begin(), t.end(), number), end; it != end; ++it) {
            out.append(last, (*it)[0].first);
            out += '#';
            values.push_back(std::stod((*it)[0].str()));
            last = (*it)[0].second;
        }
        out.append(last, t.cend());
        return out;
    };
    std::vector<double> a, b;
    if (skeleton(got, a) != skeleton(want, b) || a.size() != b.size())
        return ::testing::AssertionFailure() << "got\n" << got << "\nwant\n" << want;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::abs(a[i] - b[i]) > 4 * std::numeric_limits<double>::epsilon() * std::abs(b[i]))
            return ::testing::AssertionFailure() << a[i] << " != " << b[i] << "\ngot\n"
                                                 << got << "\nwant\n"
                                                 << want;
    }
    return ::testing::AssertionSuccess();
}

size_t parsed_count(const QueueDocument& doc) {
    size_t n = 0;
    for (const auto& e : doc.queue()) n += e.parsed();
    return n;
}

/// A batch with values of every kind the writer has a form for.
json::object rich_batch(int i) {
    json::object b = make_batch("u-" + std::to_string(i), i % 2 ? json::value(i) : json::value("T\u00e9"),
                                "user \"q\" \\ \x01 \x7f", i % 3 ? "running" : "scheduled");
    b["end_time"] = 1700000000.25 + i;
    b["start_time"] = 1e-7 * i;
    b["retcode"] = -i;
    b["request"].as_object()["bytes"] = "YWJj\nZGVm\n";
    b["response"] =
        json::object{{"emoji", "\xf0\x9f\x98\x80 \xe2\x82\xac"},
                     {"big", 1e300},
                     {"empty", json::array{}},
                     {"nested", json::array{json::object{}, json::array{1, 2.5, true, false, nullptr}}},
                     {"/slash/", "a/b"},
                     {"u64", json::value(std::uint64_t{18446744073709551615ull})}};
    return b;
}

json::object rich_document(int n) {
    json::array q;
    for (int i = 0; i < n; ++i) q.push_back(rich_batch(i));
    return json::object{
        {"before", json::object{{"k", json::array{1, "x"}}}}, {"batch_queue", q}, {"after", 1.5}};
}

TEST(QueueDocument, TheWritersOwnTextIsKeptAndWrittenBackByteForByte) {
    json::object whole = rich_document(6);
    for (auto indent : kForms) {
        SCOPED_TRACE(indent ? "indented" : "one line");
        const std::string text = to_json(whole, indent);
        QueueDocument doc = read(text, indent);
        ASSERT_TRUE(doc.has_queue());
        ASSERT_EQ(doc.queue().size(), 6u);
        EXPECT_EQ(parsed_count(doc), 0u);
        EXPECT_EQ(doc.write(), text);

        // A changed batch is written anew, in the same form as the rest.
        json::object& second = doc.queue()[1].record().as_object();
        second["status"] = "finished";
        second["new"] = json::array{"\u00fc"};
        doc.queue().emplace_back(json::value(make_batch("added")));
        json::object expect = whole;
        expect["batch_queue"].as_array()[1].as_object()["status"] = "finished";
        expect["batch_queue"].as_array()[1].as_object()["new"] = json::array{"\u00fc"};
        expect["batch_queue"].as_array().push_back(make_batch("added"));
        EXPECT_EQ(doc.write(), to_json(expect, indent));
        EXPECT_EQ(doc.whole(), expect);
    }
}

TEST(QueueDocument, SummariesHoldWhatTheQueueLogicReads) {
    json::object whole = rich_document(4);
    json::object odd = make_batch("odd");
    odd.erase("status");
    odd["session"].as_object().erase("ses");
    whole["batch_queue"].as_array().push_back(odd);
    QueueDocument doc = read(to_json(whole), std::nullopt);
    for (size_t i = 0; i < doc.queue().size(); ++i) {
        SCOPED_TRACE(i);
        QueueEntry& e = doc.queue()[i];
        ASSERT_FALSE(e.parsed());
        const json::object view = e.view().as_object();
        const json::object& full = e.record().as_object();
        for (const char* k : {"uuid", "status", "end_time", "node_uuid", "node_life"}) {
            EXPECT_EQ(view.contains(k), full.contains(k)) << k;
            if (!full.contains(k)) continue;
            if (full.at(k).is_double()) {
                EXPECT_DOUBLE_EQ(view.at(k).as_double(), full.at(k).as_double()) << k;
            } else {
                EXPECT_EQ(view.at(k), full.at(k)) << k;
            }
        }
        EXPECT_EQ(view.contains("progress"), full.contains("progress"));
        const json::object& session = full.at("session").as_object();
        if (!session.contains("ses")) {
            EXPECT_FALSE(view.at("session").as_object().contains("ses"));
            continue;
        }
        for (const char* k : {"tenantid", "userid", "azieid"})
            EXPECT_EQ(view.at("session").at("ses").at(k), session.at("ses").at(k)) << k;
    }
}

TEST(QueueDocument, TextsInAnyOtherFormAreParsedAndWrittenInTheWritersForm) {
    // Each element text is valid JSON that the writer would not produce as it stands.
    struct Case {
        const char* name;
        std::string element;
    } cases[] = {
        {"compact separators", R"({"uuid":"a","status":"scheduled"})"},
        {"a space too many", R"({"uuid": "a",  "status": "scheduled"})"},
        {"a line break inside", "{\"uuid\": \"a\",\n \"status\": \"scheduled\"}"},
        {"space before a colon", R"({"uuid" : "a"})"},
        {"escaped slash", R"({"uuid": "a\/b"})"},
        {"escaped printable", R"({"uuid": "\u0041"})"},
        {"long form of a short escape", R"({"uuid": "\u000a"})"},
        {"upper-case hex", R"({"uuid": "\u00E9"})"},
        {"raw non-ASCII", "{\"uuid\": \"\xc3\xa9\"}"},
        {"raw DEL", "{\"uuid\": \"\x7f\"}"},
        {"float with a trailing zero", R"({"uuid": "a", "end_time": 1.50})"},
        {"exponent form", R"({"uuid": "a", "end_time": 1E5})"},
        {"minus zero", R"({"uuid": "a", "retcode": -0})"},
        {"integer beyond 64 bits", R"({"uuid": "a", "retcode": 123456789012345678901234})"},
        {"duplicate summary key", R"({"uuid": "a", "status": "x", "status": "scheduled"})"},
        {"duplicate other key", R"({"uuid": "a", "note": 1, "note": 2})"},
        {"duplicate key deep inside",
         R"({"uuid": "a", "session": {"auth": {"headers": {"X": "1", "X": "2"}}}})"},
        {"duplicate key in an object of a list",
         R"({"uuid": "a", "response": [{"k": 1}, {"k": 1, "k": 2}]})"},
        {"duplicate among many keys",
         R"({"uuid": "a", "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k3": 0})"},
        {"uuid as an object", R"({"uuid": {"x": 1}})"},
        {"session not an object", R"({"uuid": "a", "session": 7})"},
        {"ses not an object", R"({"uuid": "a", "session": {"ses": [1]}})"},
        {"an id as a list", R"({"uuid": "a", "session": {"ses": {"tenantid": [1]}}})"},
        {"an escaped key", R"({"u\u0075id": "a"})"},
        {"empty object with a space", R"({ })"},
        {"not an object", R"("just text")"},
        {"a number", R"(12)"},
    };
    for (auto indent : kForms) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (indent ? " (indented)" : ""));
            json::object keep = make_batch("keep");
            // The kept batch in the writer's form, then the other element.
            std::string text = to_json(json::object{{"batch_queue", json::array{keep}}}, indent);
            text.insert(text.rfind(']') - (indent ? 5 : 0), (indent ? ",\n        " : ", ") + c.element);
            QueueDocument doc = read(text, indent);
            ASSERT_EQ(doc.queue().size(), 2u);
            EXPECT_FALSE(doc.queue()[0].parsed());
            EXPECT_TRUE(doc.queue()[1].parsed()) << text;
            EXPECT_TRUE(same_text(doc.write(), to_json(parse_json(text), indent)));
        }
    }
}

TEST(QueueDocument, ARepeatedMemberIsWrittenBackAsReadersSeeItTheLastCopyOnly) {
    // Texts in the writer's form in every other respect: each key spelled with a "~" is the
    // second copy of the key without it.
    json::object element{{"uuid", "a"},
                         {"note", "first copy"},
                         {"x", json::object{{"k", 1}, {"k~", 2}}},
                         {"status", "scheduled"},
                         {"note~", "last"}};
    json::object other{
        {"a", "old copy"}, {"b", json::array{json::object{{"c", 1}, {"c~", "new"}}}}, {"a~", "new"}};
    for (auto indent : kForms) {
        SCOPED_TRACE(indent ? "indented" : "one line");
        json::object whole{{"other", other}, {"batch_queue", json::array{make_batch("keep"), element}}};
        std::string text = to_json(whole, indent);
        text.erase(std::remove(text.begin(), text.end(), '~'), text.end());
        QueueDocument doc = read(text, indent);
        ASSERT_EQ(doc.queue().size(), 2u);
        EXPECT_FALSE(doc.queue()[0].parsed());
        EXPECT_TRUE(doc.queue()[1].parsed());
        const std::string written = doc.write();
        // Readers take the last copy; the file now holds that one alone.
        EXPECT_EQ(written, to_json(parse_json(text), indent));
        for (const char* gone : {"first copy", "old copy", "\"k\": 1", "\"c\": 1"})
            EXPECT_EQ(written.find(gone), std::string::npos) << gone << "\n" << written;
        EXPECT_EQ(parse_json(written), parse_json(text));
        EXPECT_EQ(doc.queue()[1].view().at("note"), "last");
    }
}

TEST(QueueDocument, ADocumentWrittenInTheOtherFormIsWrittenAnewWhole) {
    json::object whole = rich_document(3);
    for (auto indent : kForms) {
        std::optional<int> other = indent ? std::nullopt : std::optional<int>(4);
        QueueDocument doc = read(to_json(whole, other), indent);
        EXPECT_EQ(parsed_count(doc), 3u);
        EXPECT_TRUE(same_text(doc.write(), to_json(whole, indent)));
    }
    // Another writer's compact form, raw UTF-8 and all.
    QueueDocument doc = read(json::serialize(whole), std::nullopt);
    EXPECT_TRUE(same_text(doc.write(), to_json(whole)));
}

TEST(QueueDocument, ShapesOfTheDocument) {
    struct Case {
        std::string text;
        bool has_queue;
        size_t size;
    } cases[] = {
        {R"({"batch_queue": []})", true, 0},
        {"  \n{\"batch_queue\": []}\n\n", true, 0},
        {R"({})", false, 0},
        {R"({"other": {"a": [1, {"b": null}]}})", false, 0},
        {R"({"x": 1, "batch_queue": [{"uuid": "a"}], "y": [2]})", true, 1},
        {R"({"batch_queue": [{"uuid": "a"}], "batch_queue": []})", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (auto indent : kForms) {
            QueueDocument doc = read(c.text, indent);
            EXPECT_EQ(doc.has_queue(), c.has_queue);
            EXPECT_EQ(doc.queue().size(), c.size);
            EXPECT_TRUE(same_text(doc.write(), to_json(parse_json(c.text), indent)));
        }
    }
    EXPECT_FALSE(QueueDocument::read("", "q.json", std::nullopt));

    // A document without the key gets it last; an existing one keeps its place.
    QueueDocument doc = read(R"({"a": 1, "b": 2})", std::nullopt);
    doc.set_queue(json::object{{"uuid", "n"}});
    EXPECT_EQ(doc.write(), R"({"a": 1, "b": 2, "batch_queue": [{"uuid": "n"}]})");
    doc = read(R"({"a": 1, "batch_queue": [{"uuid": "old"}], "b": 2})", std::nullopt);
    doc.set_queue(json::object{{"uuid", "n"}});
    EXPECT_EQ(doc.write(), R"({"a": 1, "batch_queue": [{"uuid": "n"}], "b": 2})");
    EXPECT_EQ(QueueDocument::with_batch(json::object{{"uuid", "w"}}, 4).write(),
              "{\n    \"batch_queue\": [\n        {\n            \"uuid\": \"w\"\n        }\n    ]\n}");
}

TEST(QueueDocument, TextsThatAreNotAQueueDocumentFailWithAParseError) {
    const char* cases[] = {
        "{",
        "nope",
        "[]",
        "5",
        R"({"batch_queue": 3})",
        R"({"batch_queue": {}})",
        R"({"batch_queue": [1,]})",
        R"({"batch_queue": [{"uuid": "a"}]} trailing)",
        R"({"batch_queue": [{"uuid": "\x"}]})",
        R"({"batch_queue": [{"uuid": "\ud800"}]})",
        "{\"batch_queue\": [{\"uuid\": \"a\nb\"}]}",
        "{\"batch_queue\": [{\"uuid\": \"\xff\"}]}",
        R"({"batch_queue": [{"uuid": 01}]})",
        R"({"batch_queue": [{"uuid": tru}]})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(QueueDocument::read(text, "q.json", std::nullopt), JsonParseError);
    }
}

// The file comes from any node: nesting is bounded as the JSON reader bounds it, and a file
// nested far deeper fails with a parse error instead of exhausting the stack.
TEST(QueueDocument, NestingIsBoundedAsTheReaderBoundsIt) {
    // The document, "batch_queue" and the batch are three levels; the batch's "resenv" adds the rest.
    auto nested = [](int levels) {
        return R"({"batch_queue": [{"uuid": "deep", "resenv": )" + std::string(levels, '[') +
               std::string(levels, ']') + "}]}";
    };
    const int fits = kMaxJsonDepth - 3;
    for (std::optional<int> indent : {std::optional<int>(), std::optional<int>(4)}) {
        SCOPED_TRACE(indent ? "indented" : "one line");
        const std::string text = nested(fits);  // the document views it
        auto doc = QueueDocument::read(text, "q.json", indent);
        ASSERT_TRUE(doc);
        ASSERT_EQ(doc->queue().size(), 1u);
        EXPECT_EQ(doc->queue()[0].record(), parse_json(nested(fits)).at("batch_queue").at(0));
        for (int levels : {fits + 1, 1000000}) {
            SCOPED_TRACE(levels);
            EXPECT_THROW(QueueDocument::read(nested(levels), "q.json", indent), JsonParseError);
            EXPECT_THROW(parse_json(nested(levels)), JsonParseError);
        }
        // The same in a member beside the queue, and as the queue itself.
        EXPECT_THROW(QueueDocument::read(R"({"x": )" + std::string(1000000, '{') + "}", "q.json", indent),
                     JsonParseError);
        EXPECT_THROW(
            QueueDocument::read(R"({"batch_queue": )" + std::string(1000000, '[') + "]}", "q.json", indent),
            JsonParseError);
    }
}

/// Random values of every kind, texts with characters from every range the writer escapes.
json::value random_value(std::mt19937& rng, int depth) {
    auto pick = [&](int n) { return std::uniform_int_distribution<>(0, n - 1)(rng); };
    switch (pick(depth > 2 ? 6 : 8)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 0;
        case 2: {
            std::int64_t i =
                std::uniform_int_distribution<std::int64_t>(-1000000000000000, 1000000000000000)(rng);
            return i >> pick(50);
        }
        case 3: {
            double d = std::uniform_real_distribution<>(-1, 1)(rng) * std::pow(10.0, pick(40) - 20);
            return d;
        }
        case 4:
        case 5: {
            static const char* pieces[] = {"a",
                                           "Z",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\n",
                                           "\t",
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "0123456789abcdef"};
            std::string s;
            for (int i = pick(12); i > 0; --i) s += pieces[pick(std::size(pieces))];
            return json::string(s);
        }
        case 6: {
            json::array a;
            for (int i = pick(4); i > 0; --i) a.push_back(random_value(rng, depth + 1));
            return a;
        }
        default: {
            json::object o;
            for (int i = pick(5); i > 0; --i)
                o[random_value(rng, 9).is_string() ? "k" + std::to_string(pick(100)) : "n"] =
                    random_value(rng, depth + 1);
            return o;
        }
    }
}

TEST(QueueDocument, RandomBatchesRoundTripInBothForms) {
    std::mt19937 rng(20231214);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        json::array q;
        for (int i = 0; i < 5; ++i) {
            json::object b = make_batch("r" + std::to_string(i));
            b["response"] = random_value(rng, 0);
            json::value end = random_value(rng, 3);
            b["end_time"] = end.is_structured() ? json::value(nullptr) : end;
            q.push_back(b);
        }
        json::object whole{{"batch_queue", q}, {"extra", random_value(rng, 0)}};
        for (auto indent : kForms) {
            const std::string text = to_json(whole, indent);
            QueueDocument doc = read(text, indent);
            EXPECT_EQ(parsed_count(doc), 0u);
            EXPECT_EQ(doc.write(), text);
            // Read back in the other form: everything is written anew, to the same result.
            std::optional<int> other = indent ? std::nullopt : std::optional<int>(4);
            EXPECT_TRUE(same_text(read(text, other).write(), to_json(parse_json(text), other)));
        }
    }
}

}  // namespace
}  // namespace korvel
