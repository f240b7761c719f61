// Tenant endpoints: a tenant added to this node, changed, or removed, with one request each.
// Upsert sets the tenant's per-host settings, registers its resource database and copies its
// c-tree client sections into the node's file; delete takes all of it away again. Both then
// have the workers restart gracefully (unless the change watcher does it).
//
// Every check, including those that depend on the files the request names, runs before the
// first write, so a refused request leaves every file of the node as it was. A step that fails
// once the writes have begun (a lock held too long, a full disk) is answered with "Done": the
// steps that completed, in order. The steps are not undone: nothing serialises tenant requests,
// so an undo could overwrite another request's change, and it could fail for the same reason;
// every step can be repeated without harm, so the remedy is to send the request again.
// Threads: request threads. Locks: those of the configuration, the resource database and the
// c-tree file lock, taken one at a time.

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "korvelWS/handlers.hpp"
#include "libcommon/errors.hpp"
#include "libcommon/file_io.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/paths.hpp"
#include "libctreexml/ctree_xml.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/worker_pools.hpp"
#include "libproc0pool/pool_executor.hpp"

namespace korvel {

namespace json = boost::json;

namespace {

// Codes and words that callers see: spelled exactly.
constexpr const char* kInvalidSession = "INVALID_SESSION";
constexpr const char* kMissingDomainUrl = "MISSING_DOMAIN_URL";
constexpr const char* kMissingGlsid = "MISSING_KWS_AUTH_GLSID";
constexpr const char* kMissingPgsec = "MISSING_KWS_AUTH_PGSEC";
constexpr const char* kIllegalDomainUrl = "ILLEGAL_DOMAIN_URL";
constexpr const char* kInvalidResources = "INVALID_KWS_RESOURCES";
constexpr const char* kMissingResources = "MISSING_KWS_RESOURCES";
constexpr const char* kErrorReadingResources = "ERROR_READING_KWS_RESOURCES";
constexpr const char* kInvalidProxies = "INVALID_KWS_PROXIES";
constexpr const char* kInvalidProxyEntry = "INVALID_KWS_PROXY_ENTRY";
constexpr const char* kInvalidJwtKey = "INVALID_JWT_PUBLIC_KEY";
constexpr const char* kMissingJwtKey = "MISSING_JWT_PUBLIC_KEY";
constexpr const char* kErrorReadingJwtKey = "ERROR_READING_JWT_PUBLIC_KEY";
constexpr const char* kInvalidCtreeConf = "INVALID_CTREE_CONF";
constexpr const char* kMissingCtreeConf = "MISSING_CTREE_CONF";
constexpr const char* kErrorReadingCtreeConf = "ERROR_READING_CTREE_CONF";
constexpr const char* kErrorLoadingResources = "ERROR_LOADING_RESOURCES";
constexpr const char* kMissingCtreeConfXml = "MISSING_CTREE_CONF_XML";
constexpr const char* kErrorAddingCtreeConfXml = "ERROR_ADDING_CTREE_CONF_XML";
constexpr const char* kErrorWritingCtreeConfXml = "ERROR_WRITING_CTREE_CONF_XML";
constexpr const char* kUnhandled = "UNHANDLED_EXCEPTION";
// The steps named in "Done".
constexpr const char* kStepConfig = "CONFIG";
constexpr const char* kStepResourcesDb = "RESOURCES_DB";
constexpr const char* kStepCtree = "CTREE_CONF_XML";

// The per-host settings that hold a tenant's entries.
constexpr const char* kGlsid = "kws_auth_glsid";
constexpr const char* kPgsec = "kws_auth_pgsec";
constexpr const char* kProxies = "kws_proxies";
constexpr const char* kJwtKeyFile = "jwt_public_key_file";

// A request refused, or a step failed: the code, what debug mode adds, and whether the body is
// written with the configuration's indent.
struct TenantFailure {
    const char* code;
    json::value details = nullptr;
    bool indented = false;
};

TenantFailure with_trace(const char* code) { return {code, json::string(current_error_text()), true}; }

// What a request has changed so far; "Done" is answered once the writes have begun.
struct Progress {
    bool writing = false;
    json::array done;
};

HandlerResult failure_answer(const ConfigData& cfg, const TenantFailure& f, const Progress& p) {
    json::object o;
    o["Exception"] = f.code;
    if (cfg.kws_debug && !f.details.is_null()) o["Details"] = f.details;
    if (p.writing) o["Done"] = p.done;
    return {500, Bytes{to_json(o, f.indented ? cfg.json_indent : std::nullopt)}, "application/json", "utf-8"};
}

HandlerResult ok_answer(const char* operation) {
    return {200, Bytes{to_json(json::object{{"Response", "OK"}, {"Operation", operation}})},
            "application/json", "utf-8"};
}

json::object body_object(const std::string& body) {
    json::value v = parse_json(body);
    if (!v.is_object()) throw TypeError("The request body must be a JSON object");
    return std::move(v.get_object());
}

std::string required_text(const json::object& body, std::string_view key, const char* code) {
    const json::value* v = body.if_contains(key);
    if (!v || !v->is_string()) throw TenantFailure{code};
    return std::string(v->get_string());
}

// An optional path: absent or null gives none.
std::optional<std::string> optional_text(const json::object& body, std::string_view key, const char* code) {
    const json::value* v = body.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) throw TenantFailure{code};
    return std::string(v->get_string());
}

// A file the request names must be a regular file that can be read whole. A name with a NUL
// character names no file: the system would read the file named by its first part.
void check_file(const std::string& path, const char* missing, const char* unreadable) {
    if (path.find('\0') != std::string::npos || !is_regular_file(path)) throw TenantFailure{missing};
    try {
        (void)read_file(path);
    } catch (const OSError&) {
        throw TenantFailure{unreadable};
    }
}

// A host key is a scheme, "://" and a Host header (a host name or address, an optional port):
// nothing else can name a tenant. "*" would be every host's fallback entry (the installation's
// JWT key among them), and a node's URL is the key of that node's own resource database.
// 8 + 253 (the longest DNS name) + 6 (":65535").
constexpr std::size_t kMaxDomainUrl = 267;

struct HostKeyParts {
    std::string scheme, host, port;  // lower case; port empty when absent or the scheme's default
};

// The parts of a host key or node URL ("/" and anything after it dropped when `url`), or none.
std::optional<HostKeyParts> host_key_parts(std::string_view d, bool url) {
    HostKeyParts p;
    auto lower = [](std::string_view v) {
        std::string out(v);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    auto sep = d.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    p.scheme = lower(d.substr(0, sep));
    if (p.scheme != "https" && p.scheme != "http") return std::nullopt;
    std::string_view rest = d.substr(sep + 3);
    if (url) rest = rest.substr(0, rest.find('/'));
    std::string_view host = rest, port;
    if (rest.starts_with("[")) {  // an IPv6 address
        auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, close + 1);
        if (host.size() < 3) return std::nullopt;
        std::string_view after = rest.substr(close + 1);
        if (!after.empty() && !after.starts_with(":")) return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        for (char c : host.substr(1, host.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
    } else {
        auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
        }
        for (char c : host)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
                return std::nullopt;
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    if (rest.size() > host.size() && port.empty()) return std::nullopt;  // "host:" names no port
    if (!port.empty()) {
        if (port.size() > 5) return std::nullopt;
        for (char c : port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        int n = std::stoi(std::string(port));
        if (n < 1 || n > 65535) return std::nullopt;
        if ((p.scheme == "https" && n == 443) || (p.scheme == "http" && n == 80)) port = {};
    }
    p.host = lower(host);
    // A trailing dot names the same host.
    if (p.host.size() > 1 && p.host.back() == '.') p.host.pop_back();
    p.port = port.empty() ? std::string() : std::to_string(std::stoi(std::string(port)));
    return p;
}

bool same_host(const HostKeyParts& a, const HostKeyParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

void check_domain(KorvelServer& server, const std::string& domain) {
    if (domain.size() > kMaxDomainUrl) throw TenantFailure{kIllegalDomainUrl};
    std::optional<HostKeyParts> parts = host_key_parts(domain, false);
    if (!parts) throw TenantFailure{kIllegalDomainUrl};
    // Any spelling of a node's own URL: case, a default port, a trailing slash or dot.
    auto is_node = [&](std::string_view node_url) {
        std::optional<HostKeyParts> node = host_key_parts(node_url, true);
        return node && same_host(*node, *parts);
    };
    if (is_node(server.config().get()->node_url)) throw TenantFailure{kIllegalDomainUrl};
    for (const auto& kv : server.shared_storage().read_allnodes()) {
        const json::object* rec = kv.value().if_object();
        const json::value* url = rec ? rec->if_contains("node_url") : nullptr;
        if (url && url->is_string() && (url->get_string() == domain || is_node(url->get_string())))
            throw TenantFailure{kIllegalDomainUrl};
    }
}

// The identity of the file `path` names, links and ".." resolved; none when it names none.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
    struct stat st;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// A tenant's resource database may be no file that this node already reads as another's: the
// registry entry under the node's URL is the node's own database (every environment of the
// installation), another host key's is that tenant's, and the configuration file is none. They
// are compared as files, not as names, so that "..", links and hard links name them too.
void check_resources_file(KorvelServer& server, const std::string& domain, const std::string& path) {
    const auto mine = file_identity(path);
    if (!mine) throw TenantFailure{kMissingResources};
    ConfigPtr cfg = server.config().get();
    if (file_identity(server.config().config_file()) == mine) throw TenantFailure{kInvalidResources};
    const json::value& registry = cfg->at("resources_db");
    if (!registry.is_object()) return;  // refused later, with the loading step's code
    for (const auto& kv : registry.get_object()) {
        if (kv.key() == domain || !kv.value().is_string()) continue;
        if (file_identity(std::string(kv.value().get_string())) == mine)
            throw TenantFailure{kInvalidResources};
    }
}

[[noreturn]] void not_a_map(std::string_view key) {
    throw ConfigError("The setting '" + std::string(key) + "' is not a map: it cannot take a host's entry");
}

// The per-host setting `key` of the configuration file as it stands on disk, in the form a load
// gives it, to take a host's entry: absent, the table's default; a text, the entry of
// `text_host`; null under the portal key, the legacy key's value, which a load puts there too.
json::object& file_host_map(json::object& raw, std::string_view key, std::string_view text_host = "*") {
    json::value* v = raw.if_contains(key);
    if (!v) {
        for (const auto& spec : MANDATORY_PARAMETERS)
            if (spec.key == key) v = &raw.emplace(key, parse_json(spec.default_json)).first->value();
        if (!v) not_a_map(key);
    }
    if (v->is_null() && key == kGlsid) {
        if (auto legacy = raw.find("vantor_auth"); legacy != raw.end()) {
            *v = legacy->value();
            raw.stable_erase(legacy);
            v = raw.if_contains(key);  // the erase moved the members after it
        }
    }
    if (v->is_string()) *v = json::object{{text_host, *v}};
    if (!v->is_object()) not_a_map(key);
    return v->get_object();
}

// Environment folders of a tenant's base resources, in their order: every one, or only those
// of c-tree environments ("DEFAULT_HOST", "VODAD" when absent, is "CTREE" in upper case).
std::vector<std::string> environment_folders(AmbientiSequence seq, bool ctree_only) {
    std::vector<std::string> out;
    for (const json::object& m : seq) {
        const json::value* folder = m.if_contains("PATH_AMBIENTE");
        if (!folder) continue;
        if (!folder->is_string()) throw TypeError("PATH_AMBIENTE must be a text, not " + to_json(*folder));
        if (ctree_only) {
            const json::value* host = m.if_contains("DEFAULT_HOST");
            if (host && !host->is_string())
                throw TypeError("DEFAULT_HOST must be a text, not " + to_json(*host));
            std::string h = host ? std::string(host->get_string()) : "VODAD";
            for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (h != "CTREE") continue;
        }
        out.emplace_back(folder->get_string());
    }
    return out;
}

void restart_workers(KorvelServer& server) {
    // Otherwise the change watcher restarts them when it notices the changed files.
    if (server.config().get()->config_autoreload != 0) return;
    for (const auto& [lang, pool] : server.workers().pools()) pool->graceful();
}

// ---- upsert -----------------------------------------------------------------------------------

struct UpsertRequest {
    std::string domain;
    std::string glsid;
    std::string pgsec;
    std::string resources;
    json::object proxies;
    std::optional<std::string> jwt_key;
    std::optional<std::string> ctree_xml;
    std::vector<std::string> ctree_folders;  // of the tenant's c-tree environments
};

// The checks of the request body, in the order of their codes.
UpsertRequest check_upsert_body(KorvelServer& server, const std::string& text) {
    const json::object body = body_object(text);
    UpsertRequest r;
    r.domain = required_text(body, "domain_url", kMissingDomainUrl);
    r.glsid = required_text(body, kGlsid, kMissingGlsid);
    r.pgsec = required_text(body, kPgsec, kMissingPgsec);
    check_domain(server, r.domain);
    r.resources = required_text(body, "kws_resources", kInvalidResources);
    check_file(r.resources, kMissingResources, kErrorReadingResources);
    check_resources_file(server, r.domain, r.resources);

    const json::value* proxies = body.if_contains(kProxies);
    if (!proxies || !proxies->is_object()) throw TenantFailure{kInvalidProxies};
    for (const auto& kv : proxies->get_object()) {
        const json::object* entry = kv.value().if_object();
        if (!entry) throw TenantFailure{kInvalidProxyEntry};
        for (const char* key : {"url", "method", "timeout"})
            if (!entry->contains(key)) throw TenantFailure{kInvalidProxyEntry};
    }
    r.proxies = proxies->get_object();

    r.jwt_key = optional_text(body, "jwt_public_key", kInvalidJwtKey);
    if (r.jwt_key) check_file(*r.jwt_key, kMissingJwtKey, kErrorReadingJwtKey);
    r.ctree_xml = optional_text(body, "ctree_conf_xml", kInvalidCtreeConf);
    if (r.ctree_xml) check_file(*r.ctree_xml, kMissingCtreeConf, kErrorReadingCtreeConf);
    return r;
}

std::vector<const char*> upsert_settings(const UpsertRequest& r) {
    std::vector<const char*> keys{kGlsid, kPgsec, kProxies};
    if (r.jwt_key) keys.push_back(kJwtKeyFile);
    return keys;
}

// The c-tree edit of upsert, or with `CtreeEdit::check` only its decision.
void add_ctree_sections(KorvelServer& server, const UpsertRequest& r, CtreeEdit edit) {
    if (r.ctree_folders.empty()) return;
    if (!r.ctree_xml) throw TenantFailure{kMissingCtreeConfXml};
    std::optional<std::string> uncovered;
    try {
        const std::optional<std::string> node_file = server.config().get()->ctree_conf;
        if (!node_file) throw OSError("No c-tree client file is configured on this node (CTREE_CONF)");
        uncovered = add_ctree_configs(*node_file, *r.ctree_xml, r.ctree_folders, edit);
    } catch (const ForeignCtreeSection& e) {
        // The tenant's file cannot give this node its sections: refused as a file without them.
        json::object details{{"ctree_conf_xml", *r.ctree_xml},
                             {"is_file", is_regular_file(*r.ctree_xml)},
                             {"Error", e.what()}};
        throw TenantFailure{kErrorAddingCtreeConfXml, std::move(details), true};
    } catch (...) {
        throw with_trace(kErrorWritingCtreeConfXml);
    }
    if (uncovered) {
        json::object details{{"ctree_conf_xml", *r.ctree_xml},
                             {"is_file", is_regular_file(*r.ctree_xml)},
                             {"PATH_AMBIENTE", *uncovered}};
        throw TenantFailure{kErrorAddingCtreeConfXml, std::move(details), true};
    }
}

// Everything that the files named by the request decide, before anything is written.
void check_upsert_files(KorvelServer& server, UpsertRequest& r) {
    ConfigPtr cfg = server.config().get();
    for (const char* key : upsert_settings(r))
        if (!cfg->at(key).is_object()) not_a_map(key);
    std::optional<json::object> tenant;
    try {
        // The registry that add_resource_db edits is the file as the configuration step writes
        // it: the configuration in force.
        if (!cfg->at("resources_db").is_object())
            throw ConfigError("Invalid 'resources_db' in '" + server.config().config_file() +
                              "': must be a map");
        tenant = KorvelResources::read_tenant_file(r.resources);
    } catch (...) {
        throw with_trace(kErrorLoadingResources);
    }
    // A file without entries leaves the tenant as it is loaded now.
    KorvelResources& res = server.resources();
    r.ctree_folders = environment_folders(
        tenant ? res.ambienti_of(std::move(*tenant)) : res.get_resources_all_ambienti(r.domain), true);
    add_ctree_sections(server, r, CtreeEdit::check);
}

// Whether the configuration file registers `path` for `domain`.
bool registered(KorvelServer& server, const std::string& domain, const std::string& path) {
    try {
        const json::object raw = server.config().source_config();
        const json::value* registry = raw.if_contains("resources_db");
        const json::value* p =
            registry && registry->is_object() ? registry->get_object().if_contains(domain) : nullptr;
        return p && p->is_string() && p->get_string() == path;
    } catch (...) {
        return false;
    }
}

void apply_upsert(KorvelServer& server, const UpsertRequest& r, Progress& p) {
    p.writing = true;
    // The file as it stands, with only the tenant's entries changed: an operator's edit not
    // loaded yet stays, and the defaults of the loaded configuration are not pinned into it.
    const std::string node_url = server.config().get()->node_url;
    server.config().edit_file_in_force([&](json::object& raw) {
        file_host_map(raw, kGlsid).insert_or_assign(r.domain, r.glsid);
        file_host_map(raw, kPgsec).insert_or_assign(r.domain, r.pgsec);
        file_host_map(raw, kProxies).insert_or_assign(r.domain, r.proxies);
        if (r.jwt_key) file_host_map(raw, kJwtKeyFile).insert_or_assign(r.domain, *r.jwt_key);
        // The registry takes the tenant's resource file in the next step: a text becomes the
        // node's own entry, as a load reads it.
        file_host_map(raw, "resources_db", node_url);
    });
    p.done.emplace_back(kStepConfig);

    try {
        server.resources().add_resource_db(r.domain, r.resources);
    } catch (...) {
        TenantFailure f = with_trace(kErrorLoadingResources);
        if (registered(server, r.domain, r.resources)) p.done.emplace_back(kStepResourcesDb);
        throw f;
    }
    p.done.emplace_back(kStepResourcesDb);

    add_ctree_sections(server, r, CtreeEdit::write);
    p.done.emplace_back(kStepCtree);

    restart_workers(server);
}

// ---- delete -----------------------------------------------------------------------------------

struct DeleteRequest {
    std::string domain;
    std::vector<std::string> folders;  // every environment folder of the tenant
};

DeleteRequest check_delete(KorvelServer& server, const std::string& text) {
    const json::object body = body_object(text);
    DeleteRequest r;
    r.domain = required_text(body, "domain_url", kMissingDomainUrl);
    check_domain(server, r.domain);
    r.folders = environment_folders(server.resources().get_resources_all_ambienti(r.domain), false);
    return r;
}

// The c-tree edit of delete, or with `CtreeEdit::check` only its decision. A node that names no
// c-tree client file holds no sections to remove.
void remove_ctree_sections(KorvelServer& server, const DeleteRequest& r, CtreeEdit edit) {
    const std::optional<std::string> node_file = server.config().get()->ctree_conf;
    if (r.folders.empty() || !node_file) return;
    try {
        remove_ctree_configs(*node_file, r.folders, edit);
    } catch (...) {
        throw with_trace(kErrorWritingCtreeConfXml);
    }
}

void apply_delete(KorvelServer& server, const DeleteRequest& r, Progress& p) {
    p.writing = true;
    server.config().edit_file_in_force([&](json::object& raw) {
        for (const char* key : {kJwtKeyFile, kGlsid, kPgsec, kProxies}) {
            json::value* v = raw.if_contains(key);
            if (v && v->is_object()) v->get_object().stable_erase(r.domain);
        }
    });
    p.done.emplace_back(kStepConfig);

    remove_ctree_sections(server, r, CtreeEdit::write);
    p.done.emplace_back(kStepCtree);

    server.resources().remove_resource_db(r.domain);
    p.done.emplace_back(kStepResourcesDb);

    restart_workers(server);
}

// Runs `steps` and answers: the failure's own code, or UNHANDLED_EXCEPTION for any other.
template <class F>
HandlerResult run_tenant_request(KorvelServer& server, const HandlerRequest& request, const char* operation,
                                 F steps) {
    if (!is_admin_session(request.session))
        return {500, Bytes{to_json(json::object{{"Exception", kInvalidSession}})}, "application/json",
                "utf-8"};
    Progress progress;
    try {
        steps(progress);
        return ok_answer(operation);
    } catch (const TenantFailure& f) {
        return failure_answer(*server.config().get(), f, progress);
    } catch (...) {
        return failure_answer(*server.config().get(), with_trace(kUnhandled), progress);
    }
}

}  // namespace

HandlerResult do_kwsadmin_tenant_upsert(KorvelServer& server, const HandlerRequest& request) {
    return run_tenant_request(server, request, "TENANT_UPSERT", [&](Progress& p) {
        UpsertRequest r = check_upsert_body(server, request.body);
        check_upsert_files(server, r);
        apply_upsert(server, r, p);
    });
}

HandlerResult do_kwsadmin_tenant_delete(KorvelServer& server, const HandlerRequest& request) {
    return run_tenant_request(server, request, "TENANT_DELETE", [&](Progress& p) {
        DeleteRequest r = check_delete(server, request.body);
        remove_ctree_sections(server, r, CtreeEdit::check);
        apply_delete(server, r, p);
    });
}

}  // namespace korvel
