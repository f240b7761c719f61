#include "libservice/service_descriptor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "service/service_fixture.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using testing::fill;
using testing::kind_and_message;
using testing::ServiceFixture;

// A descriptor with the four required members and the given extra members (JSON text without
// braces). The extra members come last, so that they replace base members of the same name.
std::string descriptor(const std::string& extra = "") {
    std::string base = R"("program": "PAY", "encoding": "utf-8", "lang": "cobol", "wait": true)";
    return "{" + (extra.empty() ? base : base + ", " + extra) + "}";
}

// The record for `text` stored as amb/svc.json, or "Kind: message" of the failure.
struct Outcome {
    json::object record;
    std::string error;
};

Outcome load(ServiceFixture& f, const std::string& text, const std::string& rel = "svc.json") {
    f.put(rel, text);
    try {
        return {get_service_from_file(*f.config->get(), f.amb, "/" + rel), ""};
    } catch (...) {
        return {{}, kind_and_message()};
    }
}

TEST(ServiceDescriptor, RecordHoldsExactlyTheAllowedKeysWithDefaults) {
    ServiceFixture f;
    Outcome o = load(f,
                     descriptor(R"("color": "blue", "_service_json": "/etc/passwd", "_path_json": "x.json", )"
                                R"("content-type": "text/plain")"),
                     "sub/svc.json");
    ASSERT_EQ(o.error, "");
    std::vector<std::string> keys;
    for (const auto& kv : o.record) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, std::vector<std::string>(ALLOWED_SERVICE_KEYS.begin(), ALLOWED_SERVICE_KEYS.end()));
    EXPECT_EQ(o.record.at("_path_ambiente"), json::value(f.amb));
    EXPECT_EQ(o.record.at("_path_json"), "x.json");  // a file may give its own
    EXPECT_EQ(o.record.at("_service_json"), json::value(f.amb + "/sub/svc.json"));
    EXPECT_EQ(o.record.at("_service_path"), json::value(f.amb + "/sub"));
    EXPECT_EQ(o.record.at("content-type"), "text/plain");
    EXPECT_EQ(o.record.at("request-size"), 1024);
    EXPECT_EQ(o.record.at("response-size"), 2048);
    EXPECT_EQ(o.record.at("batch-maxvalue"), 100);
    EXPECT_EQ(o.record.at("audience"), json::array{"urn:palvows"});
    EXPECT_EQ(o.record.at("worker-timeout"), 5);
    EXPECT_FALSE(o.record.contains("color"));
}

TEST(ServiceDescriptor, SizeLimit) {
    ServiceFixture f;
    std::string base = descriptor();
    for (std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{10000}}) {
        SCOPED_TRACE(size);
        std::string text = base.substr(0, base.size() - 1) + std::string(size - base.size(), ' ') + "}";
        ASSERT_EQ(text.size(), size);
        Outcome o = load(f, text);
        if (size < 4096)
            EXPECT_EQ(o.error, "");
        else
            EXPECT_EQ(o.error,
                      "InvalidServiceDescriptor: The service file '" + f.amb + "/svc.json' is too big");
    }
}

TEST(ServiceDescriptor, ProgramRules) {
    ServiceFixture f;
    struct Case {
        std::string program, want;
    } cases[] = {
        {"PAYROLL.ACU", "PAYROLL"},
        {"payroll.acu", "payroll"},
        {"Payroll.aCu", "Payroll"},
        {"payroll.acu.bak", "payroll.acu.bak"},
        {"payroll.acux", "payroll.acux"},
        {".acu", ""},
        {"sub/payroll.acu", "{amb}/sub/payroll.acu"},
        {"./sub//x/../payroll.ACU", "{amb}/sub/payroll.ACU"},
        {"/opt/progs/payroll.acu", "/opt/progs/payroll.acu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Outcome o = load(f, descriptor(R"("program": )" + json_quote(c.program)));
        ASSERT_EQ(o.error, "");
        EXPECT_EQ(o.record.at("program"), json::value(fill(c.want, "amb", f.amb)));
    }
}

TEST(ServiceDescriptor, FolderProgramWithoutEnvironmentStaysRelative) {
    ServiceFixture f;
    std::string path = f.put("svc.json", descriptor(R"("program": "sub/../obj/KWSTEST.acu")"));
    json::object r = get_service_from_file(*f.config->get(), "", path);
    EXPECT_EQ(r.at("program"), "obj/KWSTEST.acu");
    EXPECT_EQ(r.at("_service_json"), json::value(path));
    EXPECT_EQ(r.at("_path_ambiente"), "");
}

TEST(ServiceDescriptor, WorkerTimeout) {
    ServiceFixture f;
    struct Case {
        std::string extra;  // members laid over the base descriptor
        std::string want;   // JSON of "worker-timeout"
    } cases[] = {
        {R"("worker_timeout": 7, "worker-timeout": 9)", "7"},
        {R"("worker-timeout": 9, "worker_timeout": 7)", "7"},
        {R"("worker-timeout": 9)", "9"},
        {R"("worker_timeout": 2.5)", "2.5"},
        {R"("wait": true)", "5"},
        {R"("wait": "yes")", "5"},
        {R"("wait": 1)", "5"},
        {R"("wait": false)", "86400"},
        {R"("wait": 0)", "86400"},
        {R"("wait": 0.0)", "86400"},
        {R"("wait": "")", "86400"},
        {R"("wait": null)", "86400"},
        {R"("wait": [])", "86400"},
        {R"("wait": {})", "86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        Outcome o = load(f, descriptor(c.extra));
        ASSERT_EQ(o.error, "");
        EXPECT_EQ(o.record.at("worker-timeout"), json::parse(c.want));
        EXPECT_FALSE(o.record.contains("worker_timeout"));
    }
}

TEST(ServiceDescriptor, BatchMaxvalue) {
    ServiceFixture f;
    struct Case {
        std::string value;  // JSON
        std::string error;  // empty: accepted, and the member keeps the file's value
    } cases[] = {
        {"1", ""},
        {"65535", ""},
        {"65535.9", ""},
        {"\"42\"", ""},
        {"\" 0042 \"", ""},
        {"0", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '0'"},
        {"65536", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '65536'"},
        {"0.5", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '0'"},
        {"-3", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '-3'"},
        {"-0.9", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '0'"},
        {"\"0070000\"", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '70000'"},
        {"18446744073709551615",
         "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '18446744073709551615'"},
        {"\"123456789012345678901234\"",
         "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '123456789012345678901234'"},
        {"1e20", "InvalidServiceDescriptor: Invalid value for batch-maxvalue: '100000000000000000000'"},
        {"\"12.5\"", "ValueError: Invalid literal for batch-maxvalue: '12.5'"},
        {"\"abc\"", "ValueError: Invalid literal for batch-maxvalue: 'abc'"},
        {"\"\"", "ValueError: Invalid literal for batch-maxvalue: ''"},
        {"true", "TypeError: Invalid type for batch-maxvalue: 'boolean'"},
        {"null", "TypeError: Invalid type for batch-maxvalue: 'null'"},
        {"[5]", "TypeError: Invalid type for batch-maxvalue: 'list'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Outcome o = load(f, descriptor(R"("batch-maxvalue": )" + c.value));
        EXPECT_EQ(o.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(o.record.at("batch-maxvalue"), json::parse(c.value));
        }
    }
}

TEST(ServiceDescriptor, Audience) {
    ServiceFixture f;
    struct Case {
        std::string value, error;
    } cases[] = {
        {R"(["urn:palvows", "urn:admin"])", ""},
        {"[]", ""},
        {R"("urn:palvows")", "InvalidServiceDescriptor: Invalid audience type 'text'"},
        {R"({"a": 1})", "InvalidServiceDescriptor: Invalid audience type 'map'"},
        {"null", "InvalidServiceDescriptor: Invalid audience type 'null'"},
        {R"(["urn:palvows", 3])", "InvalidServiceDescriptor: Invalid audience key type 'integer'"},
        {R"([["urn:palvows"]])", "InvalidServiceDescriptor: Invalid audience key type 'list'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Outcome o = load(f, descriptor(R"("audience": )" + c.value));
        EXPECT_EQ(o.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(o.record.at("audience"), json::parse(c.value));
        }
    }
}

TEST(ServiceDescriptor, RequiredMembersInOrder) {
    ServiceFixture f;
    const std::string file = "'{amb}/svc.json'";
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"program": "P", "encoding": "e", "wait": true})", "Missing key 'lang' in " + file},
        {R"({"program": "P", "encoding": "e", "lang": "java", "wait": true})",
         "This korvelWS server does not support 'java' services"},
        {R"({"lang": 5})", "This korvelWS server does not support '5' services"},
        // The language is checked before the batch range, and the range before the other members.
        {R"({"lang": "java", "batch-maxvalue": 0})", "This korvelWS server does not support 'java' services"},
        {R"({"lang": "cobol", "batch-maxvalue": 0})", "Invalid value for batch-maxvalue: '0'"},
        {R"({"lang": "cobol"})", "Missing key 'program' in " + file},
        {R"({"lang": "cobol", "program": "P", "wait": true})", "Missing key 'encoding' in " + file},
        {R"({"lang": "cobol", "program": "P", "encoding": "e"})", "Missing key 'wait' in " + file},
        {R"({"lang": "cobol", "program": "P", "encoding": "e", "audience": "x"})",
         "Missing key 'wait' in " + file},
        {R"({"lang": "python", "program": "P", "encoding": "e", "wait": false})", ""},  // disabled is fine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Outcome o = load(f, c.text);
        EXPECT_EQ(o.error, c.error.empty() ? "" : "InvalidServiceDescriptor: " + fill(c.error, "amb", f.amb));
    }
}

TEST(ServiceDescriptor, NotAJsonObject) {
    ServiceFixture f;
    const std::string texts[] = {
        "{\"program\": ",
        "[1, 2]",
        "\"text\"",
        "\xEF\xBB\xBF" + descriptor(),  // a byte-order mark
        "{\"program\": \"P\xFF\", \"encoding\": \"e\", \"lang\": \"cobol\", \"wait\": true}",  // not UTF-8
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Outcome o = load(f, text);
        EXPECT_EQ(o.error.rfind("JsonParseError: ", 0), 0u) << o.error;
    }
}

TEST(ServiceDescriptor, PathsAndContainment) {
    ServiceFixture f;
    f.put("svc.json", descriptor());
    f.put("sub/svc.json", descriptor());
    f.dir.write("outside.json", descriptor());
    f.dir.write("amb2/svc.json", descriptor());  // a sibling whose name starts like the environment's
    f.put("folder.json/.keep", "");
    // A descriptor found through ".." runs from the folder it was found in: the record holds the
    // normalised path, never the spelling given.
    struct Case {
        std::string path_json;
        std::string found;  // the descriptor under the environment; empty: not found
    } cases[] = {
        {"svc.json", "svc.json"},
        {"///svc.json", "svc.json"},
        {"sub/../svc.json", "svc.json"},
        {"q1/../x/../svc.json", "svc.json"},
        {"/sub/./../sub/svc.json", "sub/svc.json"},
        {"../amb/svc.json", "svc.json"},
        {"../outside.json", ""},
        {"sub/../../outside.json", ""},
        {"../amb2/svc.json", ""},
        {"missing.json", ""},
        {"folder.json", ""},  // a folder is not a descriptor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_json);
        try {
            json::object r = get_service_from_file(*f.config->get(), f.amb, c.path_json);
            ASSERT_NE(c.found, "");
            std::string file = f.amb + "/" + c.found;
            EXPECT_EQ(r.at("_service_json"), json::value(file));
            EXPECT_EQ(r.at("_service_path"), json::value(file.substr(0, file.rfind('/'))));
            EXPECT_EQ(r.at("_path_json"), json::value(normalised_service_path(f.amb, c.path_json)));
        } catch (...) {
            EXPECT_EQ(c.found, "");
            EXPECT_EQ(kind_and_message(), "RuntimeError: JSON_NOT_FOUND");
        }
    }
}

// Links inside an environment folder may lead anywhere inside it, never out of it: a tenant's
// link to another tenant's folder reaches none of that tenant's descriptors.
TEST(ServiceDescriptor, LinksLeadingOutOfTheEnvironmentFindNothing) {
    ServiceFixture f;
    f.put("sub/svc.json", descriptor());
    f.dir.write("other/svc.json", descriptor());
    f.dir.write("other/inner/svc.json", descriptor());
    ASSERT_EQ(::symlink((f.dir.path() + "/other").c_str(), (f.amb + "/to_other").c_str()), 0);
    ASSERT_EQ(::symlink((f.dir.path() + "/other/svc.json").c_str(), (f.amb + "/file_link.json").c_str()), 0);
    ASSERT_EQ(::symlink("../..", (f.amb + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (f.amb + "/inner_link").c_str()), 0);
    struct Case {
        const char* path_json;
        bool found;
    } cases[] = {
        {"to_other/svc.json", false},     {"to_other/inner/svc.json", false}, {"file_link.json", false},
        {"sub/up/other/svc.json", false}, {"inner_link/svc.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_json);
        try {
            (void)get_service_from_file(*f.config->get(), f.amb, c.path_json);
            EXPECT_TRUE(c.found);
        } catch (...) {
            EXPECT_FALSE(c.found);
            EXPECT_EQ(kind_and_message(), "RuntimeError: JSON_NOT_FOUND");
        }
    }
    // And a program path is inside only when its links, resolved, stay inside.
    EXPECT_FALSE(resolves_within(f.amb + "/to_other/prog.sh", f.amb));
    EXPECT_FALSE(resolves_within(f.amb + "/sub/up/other/prog.sh", f.amb));
    EXPECT_FALSE(resolves_within(f.amb + "/../other/prog.sh", f.amb));
    EXPECT_FALSE(resolves_within("/bin/sh", f.amb));
    EXPECT_TRUE(resolves_within(f.amb + "/inner_link/not/there/yet", f.amb));
    EXPECT_TRUE(resolves_within(f.amb + "/sub/svc.json", f.amb));
}

TEST(ServiceDescriptor, NotFoundPrintsOnlyInDebugMode) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        ServiceFixture f(debug);
        ::testing::internal::CaptureStdout();
        EXPECT_THROW(get_service_from_file(*f.config->get(), f.amb, "nope.json"), RuntimeError);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, debug ? "Debug: JSON_NOT_FOUND '" + f.amb + "/nope.json'\n" : "");
    }
}

}  // namespace
}  // namespace korvel
