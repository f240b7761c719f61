// The pure parts of the CGI worker: the status header, descriptor 3 lines, the stderr tail and
// the environment a program is given.
#include "cgi_output.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "cgi_call.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"

namespace korvel::cgi {
namespace {

namespace json = boost::json;

TEST(CgiOutput, StatusHeaderChoosesTheCode) {
    struct Case {
        const char* out;
        int status;  // 0: a malformed header
        const char* body;
    } cases[] = {
        {"hello", 200, "hello"},
        {"", 200, ""},
        {"Status: 404\n\nnot here", 404, "not here"},
        {"Status: 201 Created\r\n\r\nmade", 201, "made"},
        {"status:302\n\n", 302, ""},
        {"STATUS:  500  Oops\n\nx\n\ny", 500, "x\n\ny"},
        {"Status: 204\n", 204, ""},
        {"Status: 204", 204, ""},
        {"Statuses are fine\n", 200, "Statuses are fine\n"},
        {"\nStatus: 404\n\n", 200, "\nStatus: 404\n\n"},
        {"Status: 42\n\nx", 0, ""},
        {"Status: 600\n\nx", 0, ""},
        {"Status: 4044\n\nx", 0, ""},
        {"Status: abc\n\nx", 0, ""},
        {"Status:\n\nx", 0, ""},
        {"Status: 404\nContent-Type: text/plain\n\nx", 0, ""},
        {"Status: 404\nbody without a blank line", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = parse_program_output(c.out);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ProgramAnswer>(r)) << std::get<std::string>(r);
        const auto& a = std::get<ProgramAnswer>(r);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(std::string(c.out).substr(a.body_offset), c.body);
    }
}

TEST(CgiOutput, Fd3Lines) {
    struct Case {
        const char* line;
        const char* kind;  // "progress", "register" or "" (ignored)
        std::int64_t value;
        const char* cls;
        const char* path;
    } cases[] = {
        {"progress 10", "progress", 10, "", ""},
        {"  progress\t-3 \r", "progress", -3, "", ""},
        {"progress 9223372036854775807", "progress", INT64_MAX, "", ""},
        {"progress 9223372036854775808", "", 0, "", ""},
        {"progress", "", 0, "", ""},
        {"progress ten", "", 0, "", ""},
        {"progress 1.5", "", 0, "", ""},
        {"progress +4", "", 0, "", ""},
        {"progress 4 5", "", 0, "", ""},
        {"Progress 4", "", 0, "", ""},
        {"register delete /tmp/a b", "register", 0, "delete", "/tmp/a b"},
        {"register deltree   rel/dir\r", "register", 0, "deltree", "rel/dir"},
        {"register win32com.__gen_path__ /x|y", "register", 0, "win32com.__gen_path__", "/x|y"},
        {"register a|b /x", "", 0, "", ""},
        {"register onlyclass", "", 0, "", ""},
        {"register onlyclass   ", "", 0, "", ""},
        {"hello world", "", 0, "", ""},
        {"", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parse_fd3_line(c.line);
        std::string kind = c.kind;
        if (kind.empty()) {
            EXPECT_FALSE(r.has_value());
        } else if (kind == "progress") {
            ASSERT_TRUE(r && std::holds_alternative<ProgressLine>(*r));
            EXPECT_EQ(std::get<ProgressLine>(*r).value, c.value);
        } else {
            ASSERT_TRUE(r && std::holds_alternative<RegisterLine>(*r));
            EXPECT_EQ(std::get<RegisterLine>(*r).cls, c.cls);
            EXPECT_EQ(std::get<RegisterLine>(*r).value, c.path);
        }
    }
}

TEST(CgiOutput, TailKeepsWholeLastLinesAsValidText) {
    TailBuffer small(100);
    small.append("one\ntwo\n");
    EXPECT_FALSE(small.truncated());
    EXPECT_EQ(small.text(), "one\ntwo\n");

    TailBuffer tail(64);
    tail.append("first line that will be lost\n");
    for (int i = 0; i < 1000; ++i) tail.append("noise " + std::to_string(i) + "\n");
    tail.append("bad \xff byte\nthe cause\n");
    EXPECT_TRUE(tail.truncated());
    std::string text = tail.text();
    EXPECT_LE(text.size(), 64u + 2);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_TRUE(text.ends_with("bad \xEF\xBF\xBD byte\nthe cause\n")) << text;
    EXPECT_TRUE(text.starts_with("noise ")) << text;  // starts at a whole line

    // One long line with no line end: kept as it is, cut at the front.
    TailBuffer one(10);
    one.append(std::string(50, 'a') + "bcdefghij");
    EXPECT_EQ(one.text(), "abcdefghij");
}

TEST(CgiOutput, InvalidUtf8IsReplaced) {
    EXPECT_EQ(to_valid_utf8("Jos\xC3\xA9"), "Jos\xC3\xA9");
    EXPECT_EQ(to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("a\xED\xA0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");  // a surrogate
    EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(to_valid_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(CgiCall, ProgramFolderLimitsAndEnvironment) {
    auto svc = json::parse(R"({"_service_path": "svc", "program": "run.sh", "worker-timeout": 2.5,
                                "request-size": 100, "response-size": 0})")
                   .as_object();
    auto ses = json::parse(R"({"iss": "t", "auth": {"k": "v"}})").as_object();
    auto res = json::parse(R"({"TEXT": "a b", "NUM": 42, "OBJ": {"a": [1, 2]}, "NONE": null,
                                "BAD=NAME": "x", "": "y", "NULVAL": "a\u0000b", "KWS_SVC": "mine",
                                "PATH": "/opt/bin"})")
                   .as_object();
    std::map<std::string, std::string> worker_env = {{"PATH", "/usr/bin"},
                                                     {"HOME", "/home/w"},
                                                     {"LC_ALL", "C"},
                                                     {"SECRET", "s"},
                                                     {"COB_A", "1"},
                                                     {"KWS_0MQ_UUID", "pw"},
                                                     {"KWS_CONFIG_FILE", "/c"},
                                                     {"KWS_0MQ_SOCKET", "tcp://x"}};
    auto pass = kDefaultPassEnv;
    pass.push_back("COB_*");
    std::vector<std::string> skipped;
    CallSpec spec = make_call_spec(svc, ses, res, worker_env, pass, "/work", &skipped);
    EXPECT_EQ(spec.workdir, "/work/svc");
    EXPECT_EQ(spec.program, "/work/svc/run.sh");
    EXPECT_EQ(spec.timeout, 2.5);
    EXPECT_EQ(spec.request_limit, 100u);
    EXPECT_FALSE(spec.response_limit.has_value());
    std::map<std::string, std::string> expected = {
        {"HOME", "/home/w"},         {"LC_ALL", "C"},           {"COB_A", "1"},
        {"PATH", "/opt/bin"},        {"TEXT", "a b"},           {"NUM", "42"},
        {"OBJ", R"({"a": [1, 2]})"}, {"NONE", "null"},          {"KWS_SVC", to_json(svc)},
        {"KWS_SES", to_json(ses)},   {"KWS_RES", to_json(res)},
    };
    EXPECT_EQ(spec.env, expected);
    EXPECT_EQ(skipped, (std::vector<std::string>{"BAD=NAME", "", "NULVAL"}));

    // "*" passes everything but the channel's own variables; a missing PATH gets a default.
    worker_env.erase("PATH");
    spec = make_call_spec(svc, ses, json::object{}, worker_env, {"*"}, "/work");
    EXPECT_EQ(spec.env.at("SECRET"), "s");
    EXPECT_EQ(spec.env.at("KWS_CONFIG_FILE"), "/c");
    EXPECT_EQ(spec.env.at("PATH"), kDefaultPath);
    EXPECT_FALSE(spec.env.contains("KWS_0MQ_UUID"));
    EXPECT_FALSE(spec.env.contains("KWS_0MQ_SOCKET"));

    // An absolute program stays as it is; no program or no folder is refused.
    svc["program"] = "/opt/prog";
    EXPECT_EQ(make_call_spec(svc, ses, res, {}, {}, "/work").program, "/opt/prog");
    auto no_program = svc;
    no_program.erase("program");
    EXPECT_THROW(make_call_spec(no_program, ses, res, {}, {}, "/work"), ValueError);
    auto no_folder = svc;
    no_folder["_service_path"] = "";
    EXPECT_THROW(make_call_spec(no_folder, ses, res, {}, {}, "/work"), ValueError);
}

}  // namespace
}  // namespace korvel::cgi
