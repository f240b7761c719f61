// The batch endpoints: list, status, response and cancel of the caller's batches, the cancel
// forwarded to the node that runs the batch when that is another node.

#include <boost/json/parse.hpp>

#include "korvelWS/handlers.hpp"
#include "libcommon/base64.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/http_client.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/batch_fetcher.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

// Codes that callers see: spelled exactly.
constexpr const char* kInvalidSession = "INVALID_SESSION";
constexpr const char* kNotFound = "BATCH_NOT_FOUND";
constexpr const char* kNotFinished = "BATCH_NOT_FINISHED";
constexpr const char* kNotCancelled = "BATCH_NOT_CANCELLED";

const json::value* find(const json::object& o, std::string_view key) { return o.if_contains(key); }

const json::object* object_at(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v ? v->if_object() : nullptr;
}

/// "ses" → `key` of a session record; null when absent.
const json::value* ses_member(const json::object& session, std::string_view key) {
    const json::object* ses = object_at(session, "ses");
    if (!ses) return nullptr;
    const json::value* v = ses->if_contains(key);
    return (v && !v->is_null()) ? v : nullptr;
}

const json::value& value_or_null(const json::object& o, std::string_view key) {
    static const json::value kNull;
    const json::value* v = o.if_contains(key);
    return v ? *v : kNull;
}

HandlerResult answer(int status, const json::object& body, std::optional<int> indent = std::nullopt) {
    return {status, Bytes{to_json(body, indent)}, "application/json", "utf-8"};
}

HandlerResult not_found(const char* method) {
    return answer(500, {{"Exception", kNotFound}, {"Method", method}});
}

/// The batch entry: {uuid: {"Language", "Service", "Status", and "Progress" or "OldStatus"}}.
json::object entry(const json::object& batch, const json::value& status, const json::value* progress,
                   const char* old_status = nullptr) {
    const json::object* service = object_at(batch, "service");
    json::object e;
    e["Language"] = service ? value_or_null(*service, "lang") : json::value();
    e["Service"] = service ? value_or_null(*service, "_service_json") : json::value();
    e["Status"] = status;
    if (progress) e["Progress"] = *progress;
    if (old_status) e["OldStatus"] = old_status;
    json::object o;
    const json::value& uuid = value_or_null(batch, "uuid");
    o[uuid.is_string() ? std::string_view(uuid.get_string()) : std::string_view("null")] = std::move(e);
    return o;
}

/// The tenant key a session speaks for: its "iss" (a tenant's own key or check vouches only for
/// sessions whose "iss" is its host key), null when absent.
const json::value& tenant_key_of(const json::object& session) { return value_or_null(session, "iss"); }

/// Whether the batch was queued under the caller's tenant key and tenant and, under `key`, this
/// session or user. A batch whose session lacks the member belongs to nobody. The tenant key is
/// compared too: a session's "tenantid" is only what its issuer wrote, and another tenant's
/// issuer may write any.
bool same_tenant_key(const json::object& batch, const json::object& caller) {
    const json::object* session = object_at(batch, "session");
    return session && tenant_key_of(*session) == tenant_key_of(caller);
}

bool owned(const json::object& batch, const json::object& caller, const json::value& tenantid,
           std::string_view key, const json::value* mine) {
    const json::object* session = object_at(batch, "session");
    if (!session || !same_tenant_key(batch, caller)) return false;
    const json::value* t = ses_member(*session, "tenantid");
    const json::value* k = ses_member(*session, key);
    if (!t || *t != tenantid) return false;
    if (!mine) return k == nullptr;
    return k && *k == *mine;
}

/// The UUID the request names: the fourth selector element, or "batch_uuid" of the body for the
/// bare path. A body that is not JSON or lacks it fails the request.
std::string requested_uuid(const HandlerRequest& request) {
    if (request.selector.size() != 3)
        return request.selector.size() > 3 ? request.selector[3] : std::string();
    json::value body = parse_json(request.body);
    const json::object* o = body.if_object();
    const json::value* u = o ? o->if_contains("batch_uuid") : nullptr;
    if (!u) throw KeyError("the request names no 'batch_uuid'");
    if (!u->is_string()) throw TypeError("'batch_uuid' is not a text");
    return std::string(u->get_string());
}

/// The caller's batch `uuid` of this session, or null.
const json::object* find_own(const json::array& batches, const std::string& uuid, const json::object& caller,
                             const json::value& tenantid, const json::value* sessuuid) {
    for (const auto& b : batches) {
        const json::object* o = b.if_object();
        if (!o) continue;
        const json::value* u = find(*o, "uuid");
        if (!u || !u->is_string() || u->get_string() != uuid) continue;
        if (owned(*o, caller, tenantid, "sessuuid", sessuuid)) return o;
    }
    return nullptr;
}

/// Status and response find their batch alike: the requested UUID among the batches of the
/// caller's tenant and application session. Answers `found(batch)`, or the refusal when the
/// session has no tenant or no such batch is there (`method` names the handler).
template <class Found>
HandlerResult with_own_batch(KorvelServer& server, const HandlerRequest& request, const char* method,
                             Found&& found) {
    const json::object& session = *request.session;
    const json::value* tenantid = ses_member(session, "tenantid");
    if (!tenantid) return answer(500, {{"Exception", kInvalidSession}});
    json::array batches = server.read_all_queued_batches();
    const json::object* b =
        find_own(batches, requested_uuid(request), session, *tenantid, ses_member(session, "sessuuid"));
    if (!b) return not_found(method);
    return found(*b);
}

/// Sends the cancel to the node that runs the batch, with the caller's credentials.
HandlerResult forward_cancel(KorvelServer& server, const json::object& session, const json::object& batch,
                             const std::string& uuid) {
    ConfigPtr cfg = server.config().get();
    HttpClientRequest req;
    req.method = "POST";
    if (const json::object* auth = object_at(session, "auth")) {
        if (const json::object* cookies = object_at(*auth, "cookies"))
            for (const auto& kv : *cookies)
                if (kv.value().is_string()) req.cookies.emplace_back(kv.key(), kv.value().get_string());
        if (const json::object* headers = object_at(*auth, "headers"))
            for (const auto& kv : *headers)
                if (kv.value().is_string()) req.headers.emplace_back(kv.key(), kv.value().get_string());
    }
    if (cfg->use_domain_tid) {
        // The other node derives the same host key, and so the same tenant, as this one did.
        const json::value& iss = value_or_null(session, "iss");
        std::string issuer = iss.is_string() ? std::string(iss.get_string()) : std::string();
        auto sep = issuer.find("://");
        if (sep == std::string::npos) throw ValueError("the session's 'iss' has no scheme");
        req.headers.emplace_back("X-Forward-Https", issuer.substr(0, sep) == "https" ? "on" : "off");
        req.headers.emplace_back("host", issuer.substr(sep + 3));
    }
    req.headers.emplace_back("Content-Type", "application/json");
    const json::value& node_url = value_or_null(batch, "node_url");
    if (!node_url.is_string()) throw ValueError("batch '" + uuid + "' names no node URL");
    std::string url(node_url.get_string());
    while (!url.empty() && url.back() == '/') url.pop_back();
    req.url = url + cfg->path_www + "/korvelws/batch/cancel";
    req.body = to_json(json::object{{"batch_uuid", uuid}});
    req.timeout = static_cast<double>(cfg->node_reqs_timeout);
    HttpClientResponse res = http_request(req);
    return {static_cast<int>(res.status), Bytes{std::move(res.body)}, "application/json", "utf-8"};
}

}  // namespace

HandlerResult do_batch_list(KorvelServer& server, const HandlerRequest& request) {
    const json::object& session = *request.session;
    const json::value* tenantid = ses_member(session, "tenantid");
    if (!tenantid) return answer(500, {{"Exception", kInvalidSession}});
    const json::value* sessuuid = ses_member(session, "sessuuid");
    json::object out;
    for (const auto& b : server.read_all_queued_batches()) {
        const json::object* o = b.if_object();
        if (!o || !owned(*o, session, *tenantid, "sessuuid", sessuuid)) continue;
        for (auto& kv : entry(*o, value_or_null(*o, "status"), &value_or_null(*o, "progress")))
            out[kv.key()] = std::move(kv.value());
    }
    return answer(200, out, server.config().get()->json_indent);
}

HandlerResult do_batch_status(KorvelServer& server, const HandlerRequest& request) {
    return with_own_batch(server, request, "do_batch_status", [&](const json::object& b) {
        return answer(200, entry(b, value_or_null(b, "status"), &value_or_null(b, "progress")),
                      server.config().get()->json_indent);
    });
}

HandlerResult do_batch_response(KorvelServer& server, const HandlerRequest& request) {
    return with_own_batch(server, request, "do_batch_response", [&](const json::object& b) -> HandlerResult {
        const json::value& status = value_or_null(b, "status");
        if (status != json::value("finished"))
            return answer(
                500,
                {{"Exception", kNotFinished}, {"Status", status}, {"Progress", value_or_null(b, "progress")}},
                server.config().get()->json_indent);
        const json::object* response = object_at(b, "response");
        const json::value* bytes = response ? response->if_contains("bytes") : nullptr;
        if (!bytes || !bytes->is_string()) throw KeyError("finished batch has no response bytes");
        std::optional<std::string> body = base64_decode(bytes->get_string());
        if (!body) throw ValueError("the response of the batch is not base64");
        return {200, Bytes{std::move(*body)}, "application/json", "utf-8"};
    });
}

HandlerResult do_batch_cancel(KorvelServer& server, const HandlerRequest& request) {
    const json::object& session = *request.session;
    const json::value* tenantid = ses_member(session, "tenantid");
    if (!tenantid) return answer(500, {{"Exception", kInvalidSession}});
    const json::value* userid = ses_member(session, "userid");
    const std::string uuid = requested_uuid(request);
    ConfigPtr cfg = server.config().get();

    // The storage matches a scheduled batch by tenant and user only: a batch of that UUID queued
    // under another tenant key is not the caller's to cancel. A batch's key never changes, so
    // this look before the cancel cannot be outrun.
    json::array batches = server.read_all_queued_batches();
    auto named = [&](const json::object& o) {
        const json::value* u = find(o, "uuid");
        return u && u->is_string() && u->get_string() == uuid;
    };
    for (const auto& b : batches) {
        const json::object* o = b.if_object();
        if (o && named(*o) && !same_tenant_key(*o, session)) return not_found("do_batch_cancel");
    }

    if (auto cancelled = server.shared_storage().batch_queue_cancel_scheduled(
            *tenantid, userid ? *userid : json::value(), uuid))
        return answer(200, entry(*cancelled, "cancelled", nullptr, "scheduled"), cfg->json_indent);

    // Read again: the scheduled batch may have started since the first look.
    for (const auto& b : server.read_all_queued_batches()) {
        const json::object* o = b.if_object();
        if (!o) continue;
        if (!named(*o) || !owned(*o, session, *tenantid, "userid", userid)) continue;
        const json::value& status = value_or_null(*o, "status");
        if (status != json::value("running")) continue;
        const json::value& node = value_or_null(*o, "node_uuid");
        if (node.is_string() && node.get_string() == cfg->node_uuid) {
            if (server.batch_fetcher().batch_kill(uuid))
                return answer(200, entry(*o, "cancelled", nullptr, "running"), cfg->json_indent);
            return answer(500, {{"Exception", kNotCancelled}, {"Status", status}});
        }
        // A batch of a dead node never ends on its own and its node cannot be asked.
        if (auto orphan = server.shared_storage().batch_queue_cancel_orphaned(
                *tenantid, userid ? *userid : json::value(), uuid))
            return answer(200, entry(*orphan, "cancelled", nullptr, "running"), cfg->json_indent);
        return forward_cancel(server, session, *o, uuid);
    }
    return not_found("do_batch_cancel");
}

}  // namespace korvel
