#include "libkorvel/ctree_check.hpp"

#include <cstdint>
#include <cstdio>
#include <random>
#include <variant>

#include "libcommon/errors.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libproc0pool/pool_executor.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

// Log lines and the names the test program relies on: the spelling is part of the contract.
constexpr const char* kCreateError = "Error creating service for KWSTEST.json:";
constexpr const char* kNoResult = "Error in server_test_ctree():";
constexpr const char* kTestError = "Error in 'KorvelServer.server_test_ctree':";
constexpr const char* kDescriptor = "../obj/KWSTEST.json";
constexpr const char* kCodePrefix = "../obj";
constexpr const char* kTestBody = "{}";

// Errors of the program's answer are written at most this often, so that a broken test program
// does not fill the log at every pass.
constexpr double kLimitedLogInterval = 600;

std::string random_test_file_name() {
    std::random_device rd;
    std::uint32_t bits = rd();
    char name[32];
    std::snprintf(name, sizeof name, "KWS_TEST_%08X", bits);
    return name;
}

std::string result_text(const PXResult& r) {
    return "PXResult(" + std::to_string(r.status) + ", " + json_quote(cut_for_log(r.body)) + ")";
}

}  // namespace

json::object CtreeCheck::test_session() {
    return json::object{{"iss", "internal"},
                        {"iat", 0.0},
                        {"exp", 0},
                        {"aud", "urn:palvows"},
                        {"ses", json::object{{"tenantid", "xxxx"},
                                             {"sessuuid", "xxxx"},
                                             {"userid", 1},
                                             {"username", "admin"},
                                             {"azieid", 1},
                                             {"aziename", "gatelink"},
                                             {"environ", json::object{{"ID_USER", "admin"}}}}}};
}

std::string CtreeCheck::descriptor_path() { return abspath(kDescriptor); }

json::object CtreeCheck::test_environment(const ConfigData& cfg, const json::object& fsamb1) {
    const json::value* cobol = cfg.kws_workers ? cfg.kws_workers->if_contains("cobol") : nullptr;
    const json::value* variables =
        cobol && cobol->is_object() ? cobol->get_object().if_contains("variables") : nullptr;
    if (!variables || !variables->is_object())
        throw KeyError("no 'variables' of a 'cobol' worker in 'kws_workers'");
    json::object env = variables->get_object();
    for (const auto& kv : fsamb1) env[kv.key()] = kv.value();
    const json::value* dir = fsamb1.if_contains("PG_AMBIENTE_DIR");
    if (!dir) throw KeyError("'PG_AMBIENTE_DIR' missing from resource 'urn:fsamb1'");
    if (!dir->is_string())
        throw TypeError("Invalid 'PG_AMBIENTE_DIR' type '" + std::string(json_type_name(*dir)) + "'");
    env["KWS_TEST_FILE_RND"] = path_join(dir->get_string(), random_test_file_name());
    env["CODE_PREFIX"] = abspath(kCodePrefix);
    env["FILE_STATUS_CODES"] = "74";
    env["ERRORS_OK"] = "1";
    return env;
}

bool CtreeCheck::may_log_limited() {
    double now = now_seconds();
    if (now - kwstest_last_log_ <= kLimitedLogInterval) return false;
    kwstest_last_log_ = now;
    return true;
}

bool CtreeCheck::server_test_ctree(const json::object& fsamb1) {
    ServerLog& log = server_.server_log();
    try {
        json::object env = test_environment(*server_.config().get(), fsamb1);

        ServiceLookup lookup = server_.get_cached_service("", descriptor_path());
        if (lookup.error || !lookup.service) {
            log.log_noexcept({kCreateError, "error: " + lookup.error.value_or("None"), "service: None"});
            return false;
        }
        const json::object& service = *lookup.service;
        const json::value* lang = service.if_contains("lang");
        PoolExecutor* pool = lang && lang->is_string() ? server_.pool(lang->get_string()) : nullptr;
        if (!pool) throw KeyError("no worker pool for the language of '" + descriptor_path() + "'");
        PXAny result = pool->submit(service, test_session(), kTestBody, env).result();

        if (const auto* r = std::get_if<PXResult>(&result)) {
            json::value body = parse_json(r->body);
            if (!body.is_object()) throw TypeError("The test program's answer is not a JSON object");
            json::object none;
            const json::value* response = body.get_object().if_contains("Response");
            if (response && !response->is_object())
                throw TypeError("Invalid 'Response' type '" + std::string(json_type_name(*response)) + "'");
            const json::value* verdict = response ? response->get_object().if_contains("result") : nullptr;
            if (!verdict || verdict->is_null()) {
                if (may_log_limited()) log.log_noexcept({kNoResult, "Result: " + result_text(*r)});
                return false;
            }
            return json_truth(*verdict);
        }
        if (const auto* e = std::get_if<PXError>(&result)) {
            log.log_noexcept({"PXError (" + e->name + ") from test-worker"},
                             {.debugonly = true, .tracedata = e->traceback_lines()});
            return false;
        }
        log.log_noexcept(
            {"Invalid result of type '" + std::string(px_kind_name(result)) + "' in server_test_ctree()"});
        return false;
    } catch (...) {
        if (may_log_limited()) log.log_noexcept({kTestError}, {.dotrace = true});
        return false;
    }
}

}  // namespace korvel
