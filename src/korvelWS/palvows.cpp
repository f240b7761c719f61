// The service-call endpoint: resolves the environment and the descriptor, checks the audience,
// then runs the call on a pooled worker or queues it as a batch.

#include "korvelWS/palvows.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "libcommon/errors.hpp"
#include "libcommon/event_counts.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libcommon/timed_cache.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libproc0pool/pool_executor.hpp"
#include "libservice/service_descriptor.hpp"
#include "libstorage/batch_record.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

// Codes that callers see: spelled exactly.
constexpr const char* kInternalError = "INTERNAL_ERROR";
constexpr const char* kWorkerTimeout = "WORKER_TIMEOUT";
constexpr const char* kWorkerError = "WORKER_ERROR";
constexpr const char* kUnhandled = "UNHANDLED_EXCEPTION";

std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : to_json(v); }

const json::value& member(const json::object& o, std::string_view key) {
    static const json::value kNull;
    const json::value* v = o.if_contains(key);
    return v ? *v : kNull;
}

HandlerResult json_answer(int status, const json::object& body, const char* ctype = "application/json") {
    return {status, Bytes{to_json(body)}, ctype, "utf-8"};
}

// Where the worker finds the program: an absolute path as it stands, else beside the descriptor.
std::string program_location(const json::object& service) {
    const std::string program = text_of(member(service, "program"));
    if (program.starts_with("/")) return program;
    return path_join(text_of(member(service, "_service_path")), program);
}

}  // namespace

std::string get_error_message(const ConfigData& cfg, const std::string& exception, const std::string& message,
                              const json::value& lang, const json::value& program, bool with_trace) {
    json::object o;
    o["Exception"] = exception;
    o["Message"] = message;
    o["Language"] = lang;
    o["Program"] = program;
    if (cfg.kws_debug && with_trace && message == kUnhandled) o["Traceback"] = current_error_text();
    return to_json(o);
}

std::pair<int, std::string> palvows_worker(KorvelServer& server, const json::object& service,
                                           const json::object& session, const std::string& body,
                                           const json::object& resenv) {
    const json::value& lang = member(service, "lang");
    const json::value& program = member(service, "program");
    const std::string service_json = text_of(member(service, "_service_json"));
    try {
        PoolExecutor* pool = lang.is_string() ? server.pool(lang.get_string()) : nullptr;
        if (!pool) throw KeyError("no worker pool for language '" + text_of(lang) + "'");
        PoolCall call = pool->submit(service, session, body, resenv);
        PXAny result = call.result();
        ConfigPtr cfg = server.config().get();
        if (auto* r = std::get_if<PXResult>(&result))
            return {static_cast<int>(r->status), std::move(r->body)};
        if (std::holds_alternative<PXTimedout>(result)) {
            server.log({"PXTimedout from service '" + service_json + "'"}, {.debugonly = true});
            event_counts::worker(lang.get_string(), "pooled", event_counts::WorkerEvent::kTimeout);
            return {408, get_error_message(*cfg, kInternalError, kWorkerTimeout, lang, program, false)};
        }
        if (auto* e = std::get_if<PXError>(&result)) {
            server.log({"PXError '" + e->name + "' from service '" + service_json + "'"},
                       {.debugonly = true, .tracedata = e->traceback_lines()});
            return {503, get_error_message(*cfg, kInternalError, kWorkerError, lang, program, false)};
        }
        server.log({"Invalid result of type '" + std::string(px_kind_name(result)) + "' from service '" +
                    service_json + "'"});
        return {503, get_error_message(*cfg, kInternalError, kWorkerError, lang, program, false)};
    } catch (...) {
        std::printf("Error: UnhandledException!\n");
        std::fflush(stdout);
        return {500,
                get_error_message(*server.config().get(), kInternalError, kUnhandled, lang, program, true)};
    }
}

std::optional<std::string> check_audience(const json::object& session, const json::object& service,
                                          const Selector& selector, const std::string& path_json) {
    const json::value& aud = member(session, "aud");
    if (aud.is_string() && aud.get_string().starts_with("path://")) {
        std::string a(aud.get_string());
        if (a.size() < 8 || a.back() == '/') return "Session audience '" + a + "' is malformed";
        std::vector<std::string> parts;
        size_t i = 0;
        while (parts.size() < 4) {
            size_t j = a.find('/', i);
            if (j == std::string::npos) break;
            parts.push_back(a.substr(i, j - i));
            i = j + 1;
        }
        parts.push_back(a.substr(i));
        while (parts.size() < 5) parts.push_back("*");
        std::string service_path;
        for (size_t k = 3; k < selector.size(); ++k) {
            if (k > 3) service_path += '/';
            service_path += selector[k];
        }
        if ((parts[2] != "*" && parts[2] != selector[1]) || (parts[3] != "*" && parts[3] != selector[2]) ||
            (parts[4] != "*" && parts[4] != service_path))
            return "Session audience '" + a + "' is not valid for service '" + path_json + "'";
        return std::nullopt;
    }
    std::string joined;
    bool admitted = false;
    if (const json::array* list = member(service, "audience").if_array()) {
        for (const auto& v : *list) {
            if (!joined.empty()) joined += ',';
            joined += text_of(v);
            if (aud.is_string() && v.is_string() && v.get_string() == aud.get_string()) admitted = true;
        }
    }
    if (admitted) return std::nullopt;
    return "Session audience '" + (aud.is_null() ? std::string("None") : text_of(aud)) + "' not in '" +
           joined + "' for service '" + path_json + "'";
}

HandlerResult do_palvows(KorvelServer& server, const HandlerRequest& request) {
    const Selector& selector = request.selector;
    const Session& session = request.session;
    const std::string& body = request.body;
    if (selector.size() < 4) return {400, Bytes{}, "text/html", "utf-8"};
    ConfigPtr cfg = server.config().get();

    std::string tenant;
    if (cfg->use_domain_tid) {
        if (!request.rhost) throw KeyError("no host key for the tenant");
        tenant = *request.rhost;
    } else {
        const json::value& iss = member(*session, "iss");
        if (!iss.is_string()) throw KeyError("the session has no text 'iss'");
        tenant = std::string(iss.get_string());
    }
    ResourceEnv resenv = server.resources().get_resources(tenant, selector[1], selector[2]);

    std::string path_json;
    for (size_t k = 3; k < selector.size(); ++k) {
        if (k > 3) path_json += '/';
        path_json += selector[k];
    }
    path_json += ".json";
    const json::value& pa = member(*resenv, "PATH_AMBIENTE");
    std::string path_ambiente = pa.is_string() ? std::string(pa.get_string()) : "/";
    ServiceLookup lookup = server.get_cached_service(path_ambiente, path_json);
    if (lookup.unavailable) return {503, Bytes{}, "application/json", "utf-8"};
    if (lookup.error && cfg->kws_debug)
        return json_answer(404, {{"Exception", "INVALID_SERVICE_DESCRIPTOR"}, {"Details", *lookup.error}},
                           "text/html");
    if (!lookup.service) return {404, Bytes{}, "text/html", "utf-8"};
    const json::object& service = *lookup.service;
    // The program runs only from inside the tenant's environment folder: a link there to another
    // tenant's folder must not run that tenant's program. Checked at every call, as the cached
    // descriptor outlives changes of the folder.
    if (!resolves_within(program_location(service), path_ambiente)) {
        if (cfg->kws_debug)
            return json_answer(
                404,
                {{"Exception", "INVALID_SERVICE_DESCRIPTOR"},
                 {"Details", "The program of '" + path_json + "' lies outside its environment folder"}},
                "text/html");
        return {404, Bytes{}, "text/html", "utf-8"};
    }

    if (auto refusal = check_audience(*session, service, selector, path_json)) {
        json::object o{{"Exception", "INVALID_AUDIENCE"}};
        if (cfg->kws_debug) o["Details"] = *refusal;
        return json_answer(401, o, "text/html");
    }

    const std::string ctype = text_of(member(service, "content-type"));
    const std::string encoding = text_of(member(service, "encoding"));
    const json::value& lang = member(service, "lang");

    if (json_truth(member(service, "wait"))) {
        double start = now_seconds();
        auto [status, response] = palvows_worker(server, service, *session, body, *resenv);
        if (cfg->kws_debug) {
            json::object quiet = *session;
            quiet.stable_erase("auth");
            // The call has run: a log that cannot be written must not change its answer.
            server.server_log().log_noexcept(
                {"PalvoWS Worker:", "  Time: " + float_repr(start),
                 "  Elapsed: " + float_repr(now_seconds() - start), "  Service: " + to_json(service),
                 "  Session: " + to_json(quiet), "  Request: " + body, "  Environ: " + to_json(*resenv),
                 "  Response: " + to_json(json::array{status, json::string(response)})});
        }
        return {status, Bytes{std::move(response)}, status == 200 ? ctype : "application/json", encoding};
    }

    // Queued as a batch. Every node rewrites the whole queue file at every operation, so one
    // oversized body would slow every tenant of the cluster.
    const json::value& request_size = member(service, "request-size");
    if (request_size.is_number() && static_cast<double>(body.size()) > request_size.to_number<double>())
        return json_answer(413, {{"Exception", "REQUEST_TOO_LARGE"}});
    const json::object batch = make_batch_record(service, *session, request.path, selector, body, *resenv);
    const std::string uuid(batch.at("uuid").get_string());
    try {
        if (!server.batch_enqueue(batch)) return json_answer(429, {{"Exception", "TO_MANY_BATCHES"}});
    } catch (const StorageIOError&) {
        json::object o{{"Exception", "STORAGE_IO_ERROR"}};
        if (cfg->kws_debug) o["Details"] = current_error_text();
        return json_answer(500, o);
    }

    json::object answer;
    answer[uuid] = json::object{
        {"Language", lang}, {"Service", member(service, "_service_json")}, {"Status", "SCHEDULED"}};
    answer["Message"] = "STARTED";
    answer["UUID"] = uuid;
    answer["Language"] = lang;
    answer["Service"] = member(service, "program");

    std::int64_t polls = cfg->batch_latency * 10;
    for (std::int64_t i = 0; i < polls; ++i) {
        bool started = false;
        try {
            for (const auto& b : server.read_all_queued_batches()) {
                const json::object* o = b.if_object();
                if (!o || member(*o, "uuid") != json::value(uuid)) continue;
                started = member(*o, "status") != json::value("scheduled");
                break;
            }
        } catch (...) {
            // The batch is queued: the caller must get its UUID, so a failed poll ends the wait.
            server.log({"WARNING: Cannot read the batch queue while waiting for batch '" + uuid + "'"},
                       {.dotrace = true});
            break;
        }
        if (started) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {200, Bytes{to_json(answer, cfg->json_indent)}, ctype, encoding};
}

}  // namespace korvel
