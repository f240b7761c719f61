/*
 * Tests loading of the service's JSON configuration. The fixture writes a JSON object to one
 * config.json in a fresh temporary directory and reads it back through json_config_from_file,
 * make_config_data or a KorvelConfig object. The tests compare typed settings with the defaults of
 * MANDATORY_PARAMETERS, pin the exact text of every ConfigError, and bound each interval and
 * time-out. They also check the values the load computes or merges, how key files are handled on
 * write-back, and that a failed reload keeps the configuration it had. minimal() gives every test
 * the same valid starting point, which each test then edits.
 */
#include "libconfig/korvel_config.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/uuid.hpp"
#include "support/temp_dir.hpp"
#include "support/test_config.hpp"

namespace korvel {
namespace {

namespace json = boost::json;
using korvel::testing::TempDir;

// The single worker, placed under kws_workers.cobol by minimal(); the error cases erase or retype
// its pool_size, batch_cmd and debug keys, and the c-tree test adds an environ map to it.
json::object worker() { return korvel::testing::worker_entry({"w"}, {}, true, 2); }

// Each test gets its own TempDir, which holds config.json, the temp directory and any key or
// c-tree files the test writes.
class ConfigTest : public ::testing::Test {
  protected:
    json::object minimal() {
        // path_temp points inside the test directory, and the first test checks that loading
        // creates it there.
        json::object o = korvel::testing::unit_config(dir.file("temp"));
        // Assigning kws_workers replaces whatever unit_config put there, so each test starts with
        // exactly one worker named cobol.
        o["kws_workers"] = json::object{{"cobol", worker()}};
        return o;
    }
    // Every call overwrites the same config.json and returns its path. This is why a KorvelConfig
    // built on that path picks up a later write() when it reloads.
    std::string write(const json::object& o) { return dir.write("config.json", to_json(o, 4)); }
    // Returns only the normalised JSON map, not the typed settings, so a test sees the map with
    // every key filled in. Any failed check surfaces as the ConfigError that json_config_from_file
    // throws.
    json::object load(const json::object& o) { return json_config_from_file(write(o)).json; }

    TempDir dir;
};

// A typed setting as JSON, to compare with the table's default.
json::value as_json(const std::string& v) { return json::value(v); }
json::value as_json(std::int64_t v) { return json::value(v); }
json::value as_json(double v) { return json::value(v); }
json::value as_json(bool v) { return json::value(v); }
// An empty optional, map, per-host or session setting becomes JSON null, so it compares equal to a
// table default of null.
json::value as_json(const std::optional<std::int64_t>& v) { return v ? json::value(*v) : json::value(); }
json::value as_json(const JsonMap& v) { return v ? json::value(*v) : json::value(); }
// A PerHost setting that is switched off reads as null; otherwise its host map is compared as a
// JSON object.
json::value as_json(const PerHost& v) { return v.null() ? json::value() : json::value(*v.map); }
json::value as_json(const SessionRecord& v) { return v ? json::value(*v) : json::value(); }

// Settings whose null or absent value the load computes or merges: their normalised forms are
// checked by name below.
bool computed(std::string_view key) {
    // The load derives or merges these keys (node_uuid from node_url, for example), so their table
    // default is not what the setting ends up holding. Their normalised values are checked after
    // the loop instead.
    for (std::string_view k : {"node_url", "node_uuid", "shared_storage", "batch_limits", "resources_db",
                               "max_http_request_size", "jwt_public_key_data", "jwt_private_key_data"})
        if (key == k) return true;
    return false;
}

// Every optional key of the table, absent and then given as null, reads as its default: the map
// holds the default (absent) or null (given as null), and the typed setting holds the default
// either way, except for per-host and map settings, where a null switches the setting off.
TEST_F(ConfigTest, OptionalKeysReadTheTableDefaults) {
    // Two passes: in the first every optional key is left out; in the second every optional key
    // that is not computed is written explicitly as null.
    for (bool given_null : {false, true}) {
        json::object file = minimal();
        if (given_null)
            for (const auto& spec : MANDATORY_PARAMETERS)
                if (!spec.mandatory && !computed(spec.key)) file[spec.key] = nullptr;
        // make_config_data turns the loaded map into typed settings: cfg->name reads a typed field
        // and cfg->at(key) reads the normalised map.
        auto cfg = make_config_data(json_config_from_file(write(file)));
        // row walks MANDATORY_PARAMETERS in step with the KWS_CONFIG_KEYS expansion. The X-macro
        // must list the keys in exactly the table's order, or each spec would be checked against
        // the wrong field.
        std::size_t row = 0;
// Numbers are compared as doubles because a default written as 5 parses as an integer while a
// double setting converts to a double. Only a PerHost setting given as null is expected to read as
// null. The map entry holds the parsed default when the key is absent, and holds null when it was
// given as null.
#define CHECK_DEFAULT(name, ...)                                                            \
    {                                                                                       \
        const ParamSpec& spec = MANDATORY_PARAMETERS[row++];                                \
        SCOPED_TRACE(std::string(#name) + (given_null ? " given as null" : " absent"));     \
        if (!spec.mandatory && !computed(spec.key)) {                                       \
            json::value dflt = json::parse(spec.default_json);                              \
            json::value typed = as_json(cfg->name);                                         \
            bool switched_off = given_null && std::is_same_v<decltype(cfg->name), PerHost>; \
            if (switched_off)                                                               \
                EXPECT_TRUE(typed.is_null());                                               \
            else if (dflt.is_number() && typed.is_number())                                 \
                EXPECT_EQ(dflt.to_number<double>(), typed.to_number<double>());             \
            else                                                                            \
                EXPECT_EQ(dflt, typed);                                                     \
            EXPECT_EQ(cfg->at(spec.key), given_null ? json::value() : dflt);                \
        }                                                                                   \
    }
        // Expands CHECK_DEFAULT once for every key of the table, in table order.
        KWS_CONFIG_KEYS(CHECK_DEFAULT)
#undef CHECK_DEFAULT
        EXPECT_EQ(cfg->config_autoreload, 5);
        EXPECT_EQ(cfg->batch_latency, 3);
        EXPECT_EQ(cfg->res_timeout, 300);
    }

    // A plain load of minimal() shows the values the load computes for the keys that computed()
    // skips.
    json::object c = load(minimal());
    EXPECT_EQ(c.at("node_url"), "https://127.0.0.1:8443/");
    // Derived from node_url: the normalisation test below checks that node_uuid equals uuid5_url
    // of the configured node_url.
    EXPECT_EQ(c.at("node_uuid"), "793d2401-4f2c-5545-928e-bfa0906958aa");
    // 16777216 is 16 × 1024 × 1024; the normalisation test shows a larger max_request_size raising
    // it.
    EXPECT_EQ(c.at("max_http_request_size"), 16777216);
    // A resources_db given as text is stored under the node_url key, so the default path ends up
    // keyed by the default URL.
    EXPECT_EQ(to_json(c.at("resources_db")), R"({"https://127.0.0.1:8443/": "../etc/resources.json"})");
    EXPECT_EQ(to_json(c.at("shared_storage")),
              "{\"path\": \"" + dir.path() + "\", \"cls\": \"files\", \"maxdelay\": 30}");
    // Default limits per group; a partial batch_limits is filled from these same numbers, as the
    // normalisation test shows.
    EXPECT_EQ(to_json(c.at("batch_limits")), R"({"scheduled": {"user": 16, "tenant": 64, "server": 0}, )"
                                             R"("running": {"user": 6, "tenant": 12, "server": 36}})");
    EXPECT_TRUE(is_directory(dir.file("temp")));
}

// Each case edits a fresh minimal() and must make the load throw a ConfigError whose text matches
// exactly.
TEST_F(ConfigTest, EveryCheckFailsWithItsMessage) {
    struct Case {
        const char* name;
        std::function<void(json::object&)> edit;
        std::string message;
    };
    std::vector<Case> cases = {
        {"missing mandatory", [](auto& o) { o.erase("service_name"); }, "Missing parameter: 'service_name'"},
        {"missing later mandatory", [](auto& o) { o.erase("max_response_size"); },
         "Missing parameter: 'max_response_size'"},
        {"first failing key in table order",
         [](auto& o) {
             // Two edits at once, yet the expected message names only listen_port.
             o.erase("kws_debug");
             o["listen_port"] = "x";
         },
         "Invalid parameter 'listen_port': must be 'integer', not 'text'"},
        {"mandatory given null", [](auto& o) { o["path_temp"] = nullptr; },
         "Invalid parameter 'path_temp': must be 'text', not 'null'"},
        {"fraction for integer", [](auto& o) { o["listen_port"] = 8443.0; },
         "Invalid parameter 'listen_port': must be 'integer', not 'number'"},
        {"boolean for integer", [](auto& o) { o["server_threads"] = true; },
         "Invalid parameter 'server_threads': must be 'integer', not 'boolean'"},
        {"text or map", [](auto& o) { o["resources_db"] = json::array{}; },
         "Invalid parameter 'resources_db': must be 'text or map', not 'list'"},
        {"number", [](auto& o) { o["worker_timeout"] = "5"; },
         "Invalid parameter 'worker_timeout': must be 'number', not 'text'"},
        {"worker missing key",
         [](auto& o) { o["kws_workers"].as_object()["cobol"].as_object().erase("pool_size"); },
         "Invalid worker 'cobol', missing key 'pool_size'"},
        {"worker wrong type",
         [](auto& o) { o["kws_workers"].as_object()["cobol"].as_object()["pool_size"] = "2"; },
         "Invalid type for worker key 'pool_size'"},
        {"worker keys in order",
         [](auto& o) {
             // batch_cmd is erased and debug is retyped, yet the error names debug. The worker's
             // keys are therefore checked in an order that reaches debug first.
             auto& w = o["kws_workers"].as_object()["cobol"].as_object();
             w.erase("batch_cmd");
             w["debug"] = 1;
         },
         "Invalid type for worker key 'debug'"},
        {"worker not a map", [](auto& o) { o["kws_workers"].as_object()["rexx"] = 3; },
         "Invalid worker 'rexx', missing key 'debug'"},
        {"devel_session without ses",
         [](auto& o) {
             // A devel_session without a ses member is refused as a whole.
             o["devel_session"] = json::object{{"iss", "x"}};
         },
         "Invalid devel_session parameter"},
        {"shared_storage without cls",
         [](auto& o) {
             o["shared_storage"] = json::object{{"path", "/x"}};
         },
         "Invalid shared_storage parameter"},
        {"shared_storage class",
         [](auto& o) {
             // Only known storage classes pass; the class name is quoted in the message.
             o["shared_storage"] = json::object{{"cls", "redis"}};
         },
         "Invalid shared_storage class 'redis'"},
        {"postgres without a connection string",
         [](auto& o) {
             // The postgres class needs a dsn member as well.
             o["shared_storage"] = json::object{{"cls", "postgres"}};
         },
         "Invalid shared_storage parameter 'dsn': a PostgreSQL connection string is needed"},
        {"negative autoreload", [](auto& o) { o["config_autoreload"] = -1; },
         "Invalid negative value for variable config_autoreload"},
        {"negative spawn memory", [](auto& o) { o["batch_spawn_min_men"] = -1; },
         "Invalid negative value for variable batch_spawn_min_men"},
        {"limit group not a map",
         [](auto& o) {
             // Each batch_limits group must itself be a map of integers.
             o["batch_limits"] = json::object{{"running", 5}};
         },
         "Invalid value in batch_limits.running"},
        {"limit value not an integer",
         [](auto& o) { o["batch_limits"] = json::parse(R"({"scheduled": {"user": "x"}})"); },
         "Invalid value for batch_limits.scheduled.user"},
        {"negative worker_timeout", [](auto& o) { o["worker_timeout"] = -1; },
         "Invalid negative value for variable worker_timeout"},
        // Integers beyond the signed 64-bit range are named, not thrown as a value-kind failure.
        {"integer out of range", [](auto& o) { o["listen_port"] = 18446744073709551615ull; },
         "Invalid parameter 'listen_port': 18446744073709551615 is out of range"},
        {"request size out of range", [](auto& o) { o["max_request_size"] = 9223372036854775808ull; },
         "Invalid parameter 'max_request_size': 9223372036854775808 is out of range"},
        {"worker integer out of range",
         [](auto& o) {
             // Inside a worker, an integer past the signed 64-bit range reports as a type error,
             // not with the out-of-range message used for top-level keys.
             o["kws_workers"].as_object()["cobol"].as_object()["pool_size"] = 9223372036854775808ull;
         },
         "Invalid type for worker key 'pool_size'"},
        {"limit out of range",
         [](auto& o) { o["batch_limits"] = json::parse(R"({"running": {"user": 9223372036854775808}})"); },
         "Invalid value for batch_limits.running.user"},
        {"negative body rate", [](auto& o) { o["http_body_min_rate"] = -1; },
         "Invalid negative value for variable http_body_min_rate"},
        {"body rate window of no length", [](auto& o) { o["http_body_rate_window"] = 0; },
         "Invalid value for variable http_body_rate_window: must be positive"},
        {"websocket ping interval of no length", [](auto& o) { o["websocket_ping_interval"] = 0; },
         "Invalid value for variable websocket_ping_interval: must be positive"},
    };
    // Each case starts from an unedited minimal(), so an edit never carries over into the next
    // case.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::object o = minimal();
        c.edit(o);
        try {
            load(o);
            // Reaching this line means the edited config loaded, which fails the case.
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// Every interval and time-out has a least and a greatest value, both accepted; a value past
// either end is refused naming the key. The values that spun a processor are among them.
TEST_F(ConfigTest, IntervalsAndTimeOutsKeepTheirRange) {
    // Each key is set alone on a fresh minimal(). An empty message means the load must succeed;
    // otherwise the exact ConfigError text is expected.
    struct Case {
        const char* key;
        json::value value;
        std::string message;  // empty: accepted
    } cases[] = {
        {"websocket_ping_interval", 1e-9,
         "Invalid value for variable websocket_ping_interval: 1e-09 is not between 0.1 and 86400"},
        {"websocket_ping_interval", 0.1, ""},
        {"websocket_ping_interval", 86400, ""},
        {"websocket_ping_interval", 1e12,
         "Invalid value for variable websocket_ping_interval: 1000000000000.0 is not between 0.1 and 86400"},
        {"config_autoreload", 1000000000000,
         "Invalid value for variable config_autoreload: 1000000000000 is not between 0 and 86400"},
        {"config_autoreload", 0, ""},
        {"config_autoreload", 86400, ""},
        {"config_autoreload", -1, "Invalid negative value for variable config_autoreload"},
        {"cache_cleanup_interval", 86401,
         "Invalid value for variable cache_cleanup_interval: 86401 is not between 0 and 86400"},
        {"http_body_rate_window", 0.01,
         "Invalid value for variable http_body_rate_window: 0.01 is not between 0.1 and 3600"},
        {"auth_reqs_timeout", 0, "Invalid value for variable auth_reqs_timeout: 0 is not between 1 and 3600"},
        {"node_reqs_timeout", 3601,
         "Invalid value for variable node_reqs_timeout: 3601 is not between 1 and 3600"},
        {"worker_timeout", 1e300,
         "Invalid value for variable worker_timeout: 1e+300 is not between 0 and 3600"},
        {"batch_timeout", 0, ""},
        {"batch_trashold", 315360001,
         "Invalid value for variable batch_trashold: 315360001 is not between 0 and 315360000"},
    };
    // The messages print the value as given: a double reads as 1e-09, 1000000000000.0 or 1e+300,
    // an integer without a fraction.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + to_json(c.value));
        json::object o = minimal();
        o[c.key] = c.value;
        try {
            load(o);
            // Only an empty expected message passes here; any other means a value that should have
            // failed was accepted.
            EXPECT_EQ("", c.message) << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Every interval and time-out of the table is bounded at both ends.
    for (std::string_view key :
         {"http_body_rate_window", "batch_trashold", "batch_latency", "batch_timeout", "worker_timeout",
          "res_timeout", "websocket_ping_interval", "auth_cache_timeout", "auth_reqs_timeout",
          "node_reqs_timeout", "config_autoreload", "cache_cleanup_interval"}) {
        // Every listed interval must exist in the table, have a least value of at least 0, and
        // have a greatest value below 1e12.
        SCOPED_TRACE(key);
        bool found = false;
        for (const auto& spec : MANDATORY_PARAMETERS) {
            if (spec.key != key) continue;
            found = true;
            EXPECT_GE(spec.range.min, 0);
            EXPECT_LT(spec.range.max, 1e12);
        }
        EXPECT_TRUE(found);
    }
}

// Separate scopes, each on its own minimal(), cover the rules that rewrite or fill in keys during
// the load.
TEST_F(ConfigTest, NormalisationCases) {
    {
        SCOPED_TRACE("max_request_size raises max_http_request_size");
        auto o = minimal();
        // 20000000 exceeds the 16777216 default, and max_http_request_size follows it up.
        o["max_request_size"] = 20000000;
        EXPECT_EQ(load(o).at("max_http_request_size"), 20000000);
    }
    {
        SCOPED_TRACE("partial batch limits");
        auto o = minimal();
        // Missing keys of a given group are filled from the defaults, a missing group is appended
        // after the given ones, and an unknown group such as extra is kept as it is.
        o["batch_limits"] = json::parse(R"({"running": {"user": 2}, "extra": {"k": 1}})");
        EXPECT_EQ(to_json(load(o).at("batch_limits")),
                  R"({"running": {"user": 2, "tenant": 12, "server": 36}, "extra": {"k": 1}, )"
                  R"("scheduled": {"user": 16, "tenant": 64, "server": 0}})");
    }
    {
        SCOPED_TRACE("glsid text, legacy key");
        auto o = minimal();
        // Text becomes a map with the single host "*". The legacy vantor_auth key is dropped from
        // the result.
        o["kws_auth_glsid"] = "https://portal/check";
        o["vantor_auth"] = "https://legacy";
        auto c = load(o);
        EXPECT_EQ(to_json(c.at("kws_auth_glsid")), R"({"*": "https://portal/check"})");
        EXPECT_FALSE(c.contains("vantor_auth"));
        // Removing the legacy key keeps every other member in its place.
        EXPECT_EQ((c.end() - 1)->key(), "kws_proxies");
        EXPECT_EQ(c.begin()->key(), "service_name");
        // With kws_auth_glsid null, the legacy key's value is used in its place, again under "*".
        o["kws_auth_glsid"] = nullptr;
        EXPECT_EQ(to_json(load(o).at("kws_auth_glsid")), R"({"*": "https://legacy"})");
        // With neither key given, kws_auth_glsid stays null.
        o.erase("vantor_auth");
        EXPECT_TRUE(load(o).at("kws_auth_glsid").is_null());
    }
    {
        SCOPED_TRACE("optional null stays null");
        auto o = minimal();
        // An optional key given as null is kept as null in the map, not replaced by its default.
        o["listen_address"] = nullptr;
        EXPECT_TRUE(load(o).at("listen_address").is_null());
    }
    {
        SCOPED_TRACE("pgsec text, resources_db text under node_url");
        auto o = minimal();
        o["kws_auth_pgsec"] = "https://pg";
        o["node_url"] = "https://node1:9000/";
        // A text resources_db is keyed by the configured node_url, not the default one, and
        // node_uuid is derived from that URL too.
        o["resources_db"] = "/etc/r.json";
        auto c = load(o);
        EXPECT_EQ(to_json(c.at("kws_auth_pgsec")), R"({"*": "https://pg"})");
        EXPECT_EQ(to_json(c.at("resources_db")), R"({"https://node1:9000/": "/etc/r.json"})");
        EXPECT_EQ(c.at("node_uuid").as_string(), uuid5_url("https://node1:9000/"));
    }
    {
        SCOPED_TRACE("unknown keys kept");
        auto o = minimal();
        // Keys the table does not know pass through the load untouched.
        o["my_key"] = json::array{1};
        EXPECT_EQ(to_json(load(o).at("my_key")), "[1]");
    }
}

// Key files replace the matching data key when loaded, and write_config leaves file-derived data
// out of what it stores.
TEST_F(ConfigTest, KeyFilesReplaceDataAndAreLeftOutOfWriteBack) {
    auto o = minimal();
    std::string pub = dir.write("pub.pem", "PUBLIC KEY TEXT");
    std::string priv = dir.write("priv.pem", "PRIVATE KEY TEXT");
    o["jwt_public_key_data"] = "direct";
    o["jwt_public_key_file"] = pub;
    o["jwt_private_key_file"] = json::object{{"https://h", priv}, {"https://gone", dir.file("none.pem")}};
    std::string path = write(o);
    KorvelConfig cfg(path);
    auto c = cfg.get();
    // The file's text replaces the direct value entirely; "direct" does not survive next to it.
    EXPECT_EQ(to_json(c->at("jwt_public_key_data")), R"({"*": "PUBLIC KEY TEXT"})");
    EXPECT_EQ(to_json(c->at("jwt_private_key_data")), R"({"https://h": "PRIVATE KEY TEXT"})");

    json::object edited = c->json;
    edited["jwt_public_key_data"].as_object()["https://other"] = "given directly";
    // Writes the edited normalised map back to the file, and source_config then returns what was
    // stored.
    cfg.write_config(edited);
    auto raw = cfg.source_config();
    // Only the entry added by hand remains; the "*" entry came from the key file and is left out.
    EXPECT_EQ(to_json(raw.at("jwt_public_key_data")), R"({"https://other": "given directly"})");
    // Every private key came from a file, so the stored map is empty.
    EXPECT_EQ(raw.at("jwt_private_key_data"), json::object{});
    // The key file setting is stored in its normalised per-host form.
    EXPECT_EQ(to_json(raw.at("jwt_public_key_file")), "{\"*\": \"" + pub + "\"}");
    EXPECT_FALSE(raw.contains("server_threads"));  // null settings are left out
    EXPECT_FALSE(raw.contains("devel_session"));

    // On reload, the file's text is merged under "*" after the entry stored directly.
    cfg.reload();
    EXPECT_EQ(to_json(cfg.get()->at("jwt_public_key_data")),
              R"({"https://other": "given directly", "*": "PUBLIC KEY TEXT"})");

    // A host whose key file entry is removed loses its key after the next load.
    edited = cfg.get()->json;
    edited["jwt_private_key_file"].as_object().erase("https://h");
    cfg.write_config(edited);
    cfg.reload();
    EXPECT_EQ(cfg.get()->at("jwt_private_key_data"), json::object{});
}

TEST_F(ConfigTest, WriteBackKeepsANullWhoseAbsenceWouldReadOtherwise) {
    auto o = minimal();
    o["kws_auth_glsid"] = nullptr;  // portal check off; left out, it would read as "{}"
    o["server_threads"] = nullptr;  // left out, it reads the same
    KorvelConfig cfg(write(o));
    // A null kws_auth_glsid switches the portal check off.
    ASSERT_TRUE(cfg.get()->kws_auth_glsid.null());
    cfg.write_config(cfg.get()->json);
    auto raw = cfg.source_config();
    // Kept as an explicit null because leaving it out would read back as an empty map.
    ASSERT_TRUE(raw.contains("kws_auth_glsid"));
    EXPECT_TRUE(raw.at("kws_auth_glsid").is_null());
    EXPECT_FALSE(raw.contains("server_threads"));
    cfg.reload();
    // The null survives a write and reload cycle.
    EXPECT_TRUE(cfg.get()->kws_auth_glsid.null());
}

TEST_F(ConfigTest, MissingKeyFileIsSkippedSilently) {
    auto o = minimal();
    o["jwt_public_key_data"] = "direct";
    o["jwt_public_key_file"] = dir.file("absent.pem");
    // A key file that does not exist leaves the direct value in place, wrapped under "*".
    EXPECT_EQ(to_json(load(o).at("jwt_public_key_data")), R"({"*": "direct"})");
}

TEST_F(ConfigTest, FailedReloadKeepsThePreviousConfiguration) {
    std::string path = write(minimal());
    KorvelConfig cfg(path);
    std::vector<std::string> lines;
    // Collects every line logged during reloads, so the test can check that a failed reload logs
    // nothing beyond its announcement.
    cfg.set_logger([&](const std::vector<std::string>& m, const LogOpts&) {
        lines.insert(lines.end(), m.begin(), m.end());
    });
    auto o = minimal();
    o["listen_port"] = "bad";
    write(o);
    // A bad value throws, and the previous settings stay in force.
    EXPECT_THROW(cfg.reload(), ConfigError);
    EXPECT_EQ(cfg.get()->at("listen_port"), 8443);
    // Exactly one line is logged, the announcement; the failure adds no line of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Reloading configuration from '" + path + "'");
    // Malformed JSON fails the reload too; it is expected as KorvelError rather than ConfigError.
    dir.write("config.json", "{not json");
    EXPECT_THROW(cfg.reload(), KorvelError);
    EXPECT_EQ(cfg.get()->at("listen_port"), 8443);
}

TEST_F(ConfigTest, DebugModeSetsIndentAndCtreeFileIsTracked) {
    auto o = minimal();
    o["kws_debug"] = true;
    std::string ctree = dir.write("ctree.xml", "<x/>");
    // A CTREE_CONF entry in a worker's environ names the c-tree file that the config tracks by
    // path and modification time.
    o["kws_workers"].as_object()["cobol"].as_object()["environ"] = json::object{{"CTREE_CONF", ctree}};
    KorvelConfig cfg(write(o));
    EXPECT_EQ(cfg.get()->json_indent, 4);
    EXPECT_EQ(cfg.get()->ctree_conf.value_or(""), ctree);
    EXPECT_GT(cfg.get()->ctree_mtime, 0);
    // A c-tree file that is gone fails the reload after the new settings took effect.
    o["kws_debug"] = false;
    o["kws_workers"].as_object()["cobol"].as_object()["environ"] =
        json::object{{"CTREE_CONF", dir.file("gone.xml")}};
    write(o);
    EXPECT_THROW(cfg.reload(), KorvelError);
    // json_indent is already unset, which shows the new settings were applied before the c-tree
    // file check failed.
    EXPECT_FALSE(cfg.get()->json_indent);
}

TEST(ConfigArgs, CommandLine) {
    // The first config option wins, whether written --config or -c.
    EXPECT_EQ(config_path_from_args({"x", "--config", "a.json", "-c", "b.json"}), "a.json");
    EXPECT_EQ(config_path_from_args({"-v", "-c", "b.json"}), "b.json");
    // With no config option, the result is empty rather than an error.
    EXPECT_FALSE(config_path_from_args({"-v"}));
    try {
        // A trailing -c with no file name after it is an error.
        config_path_from_args({"-x", "-c"});
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "Missing config file name");
    }
    try {
        // Constructing a KorvelConfig on a path that does not exist throws at once.
        KorvelConfig cfg(std::string("/nonexistent/config.json"));
        FAIL();
    } catch (const ConfigError& e) {
        EXPECT_STREQ(e.what(), "Missing config file '/nonexistent/config.json'");
    }
}

}  // namespace
}  // namespace korvel
