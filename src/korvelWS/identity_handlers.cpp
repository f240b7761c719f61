// Identity, environment and proxy endpoints: the caller's own session, the "cobol" worker's
// variables with a resolved resource environment, and requests forwarded to remote servers.

#include <algorithm>
#include <boost/json/object.hpp>
#include <string>
#include <utility>

#include "korvelWS/handlers.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/http_client.hpp"
#include "libcommon/json_text.hpp"
#include "libkorvel/korvel_server.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

HandlerResult bad_request() { return {400, Bytes{}, "text/html", "utf-8"}; }

const json::object& member_object(const json::object& o, std::string_view key, std::string_view what) {
    const json::value* v = o.if_contains(key);
    if (!v) throw KeyError("'" + std::string(key) + "' missing in " + std::string(what));
    if (!v->is_object())
        throw TypeError("'" + std::string(key) + "' of " + std::string(what) + " is not a map");
    return v->get_object();
}

/// The proxy map of the host key, else the "*" map; a host with a map of its own never falls
/// back, even for a name its map lacks.
const json::object* proxy_map(const JsonMap& proxies, const std::optional<std::string>& rhost) {
    if (!proxies) return nullptr;
    const json::value* m = rhost ? proxies->if_contains(*rhost) : nullptr;
    if (!m) m = proxies->if_contains("*");
    return m ? m->if_object() : nullptr;
}

std::string text_of(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : to_json(v); }

/// The session's "auth": what we may send on the caller's behalf.
void add_credentials(const Session& session, HttpClientRequest& req) {
    const json::value* auth = session ? session->if_contains("auth") : nullptr;
    if (!auth || !auth->is_object()) return;
    if (const json::value* cookies = auth->get_object().if_contains("cookies");
        cookies && cookies->is_object())
        for (const auto& c : cookies->get_object()) req.cookies.emplace_back(c.key(), text_of(c.value()));
    if (const json::value* headers = auth->get_object().if_contains("headers");
        headers && headers->is_object())
        for (const auto& h : headers->get_object()) req.headers.emplace_back(h.key(), text_of(h.value()));
}

}  // namespace

HandlerResult do_whoami(KorvelServer&, const HandlerRequest& request) {
    // Always compact, whatever the debug mode says.
    return {200, Bytes{to_json(*request.session)}, "application/json", "utf-8"};
}

HandlerResult do_readenv(KorvelServer& server, const HandlerRequest& request) {
    if (request.selector.size() != 4) return bad_request();
    ConfigPtr cfg = server.config().get();
    std::string tenant;
    if (cfg->use_domain_tid) {
        if (!request.rhost) throw KeyError("no host key to name the tenant");
        tenant = *request.rhost;
    } else {
        const json::value* iss = request.session->if_contains("iss");
        if (!iss || !iss->is_string()) throw KeyError("'iss' missing in the session");
        tenant = std::string(iss->get_string());
    }
    ResourceEnv resenv = server.resources().get_resources(tenant, request.selector[2], request.selector[3]);
    const json::object& cobol = member_object(*cfg->kws_workers, "cobol", "kws_workers");
    json::object answer;
    answer["config"] = member_object(cobol, "variables", "the cobol worker");
    answer["resenv"] = *resenv;
    return {200, Bytes{to_json(answer, cfg->json_indent)}, "application/json", "utf-8"};
}

HandlerResult do_proxy(KorvelServer& server, const HandlerRequest& request) {
    if (request.selector.size() != 3) return bad_request();
    ConfigPtr cfg = server.config().get();
    const std::string& name = request.selector[2];
    server.log({"Proxy request for '" + name + "':\n" + request.body}, {.debugonly = true});

    const json::object* map = proxy_map(cfg->kws_proxies, request.rhost);
    const json::value* entry = map ? map->if_contains(name) : nullptr;
    if (!entry) {
        server.log({"Proxy unhandled"}, {.debugonly = true});
        return {404, Bytes{"{}"}, "application/json", "utf-8"};
    }
    if (!entry->is_object()) throw TypeError("proxy entry '" + name + "' is not a map");
    const json::object& e = entry->get_object();
    auto member = [&](std::string_view key) -> const json::value& {
        const json::value* v = e.if_contains(key);
        if (!v) throw KeyError("'" + std::string(key) + "' missing in proxy entry '" + name + "'");
        return *v;
    };
    const json::value& url = member("url");
    const json::value& method = member("method");
    const json::value& timeout = member("timeout");
    if (!url.is_string() || !method.is_string() || !timeout.is_number())
        throw TypeError("proxy entry '" + name + "' needs a text url and method and a number timeout");
    // The caller's credentials go with the request: never over a clear connection.
    if (!url.get_string().starts_with("https://"))
        throw ValueError("proxy entry '" + name + "' is not an https URL");

    std::string query = request.query.value_or("");
    HttpClientRequest req;
    req.url = std::string(url.get_string());
    if (!query.empty()) req.url += (req.url.find('?') != std::string::npos ? "&" : "?") + query;
    server.log({"Proxy url '" + std::string(url.get_string()) + "', query '" + query + "'"},
               {.debugonly = true});
    req.method = std::string(method.get_string());
    req.timeout = timeout.to_number<double>();
    // The caller's bytes go on unchanged.
    if (!request.body.empty() && req.method != "HEAD") req.body = request.body;
    req.headers.emplace_back("Content-Type", "application/json");
    add_credentials(request.session, req);
    // A remote answer over the node's own answer limit is refused, not held.
    req.max_body = static_cast<std::size_t>(std::max<std::int64_t>(0, cfg->max_response_size));

    HttpClientResponse answer = http_request(req);
    server.log({"Proxy response " + std::to_string(answer.status) + ":\n" + answer.body},
               {.debugonly = true});
    return {static_cast<int>(answer.status), Bytes{std::move(answer.body)}, "application/json", "utf-8"};
}

}  // namespace korvel
