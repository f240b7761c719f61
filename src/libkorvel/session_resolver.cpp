/*
 * Turns a request's headers into a session object, or null. get_request_session tries the
 * development session, then the portal check of the "glsid_" cookies, then the bearer header,
 * which goes either to the remote "VERUZO" check or to the local RS256 check of a JWT. Every
 * remote check first consults a short memory of recent refusals, then takes a RemoteCheckTurn,
 * which bounds how many run at once. Answers pass the trust rules of session_trust and the shared
 * claims checks before they are cached under (host key, whole header text).
 */
#include "libkorvel/session_resolver.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <chrono>

#include "libcommon/errors.hpp"
#include "libcommon/http_client.hpp"
#include "libcommon/json_text.hpp"
#include "libcommon/log.hpp"
#include "libconfig/korvel_config.hpp"
#include "libkorvel/jwt.hpp"
#include "libkorvel/metrics.hpp"
#include "libkorvel/server_log.hpp"
#include "libkorvel/session_trust.hpp"

namespace korvel {
namespace json = boost::json;

namespace {

// Part of what callers and tests see: spelled exactly.
constexpr const char* kVeruzo = "VERUZO";
// The audiences a JWT may carry, handed to verify_jwt_rs256; a tenant's key may still not give the
// second one (see beyond_trust).
const std::vector<std::string> kAudiences = {"urn:palvows", "urn:kwsadmin"};
// The portal check runs before any session exists, so anyone can make it: a request gets at most
// this many remote calls, all within one auth_reqs_timeout.
constexpr int kMaxGlsidCookies = 4;
// A remote check that failed is not asked again for this long (nor longer than a success is
// kept): a caller retrying a refused credential costs the remote server one call in so long.
constexpr double kFailedCheckLifetime = 5;
// A session or claims text in a debug line: bounded, as a caller can make it large.
constexpr std::size_t kLogSessionMax = 2000;

// The host key in log lines: it comes from the request's Host header.
std::string host_text(const std::optional<std::string>& rhost) {
    // Host header text is cut for the log; no host at all shows as "None".
    return rhost ? cut_for_log(*rhost) : "None";
}

// The bound on a remote check's answer; a negative setting refuses every answer.
std::size_t session_size_limit(const ConfigData& cfg) {
    // A negative max_session_size becomes 0, so every non-empty answer is over the bound.
    return static_cast<std::size_t>(std::max<std::int64_t>(0, cfg.max_session_size));
}

// A missing or non-numeric member reads as 0, which makes a cached portal session with no numeric
// "exp" count as expired.
double number_or_zero(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<double>() : 0;
}

// Cookie header into (name, value) pairs in header order; quoted values lose their quotes.
std::vector<std::pair<std::string, std::string>> parse_cookies(const std::string& header) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    // Parts are split on ';' only; a part without '=' or with an empty name is dropped, and
    // duplicates all stay, in order. Example: ` a=1; b ; c="x"` gives (a,1), (c,x).
    while (i < header.size()) {
        size_t j = header.find(';', i);
        if (j == std::string::npos) j = header.size();
        std::string part = header.substr(i, j - i);
        i = j + 1;
        auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        auto trim = [](std::string s) {
            auto b = s.find_first_not_of(" \t");
            auto e = s.find_last_not_of(" \t");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        std::string name = trim(part.substr(0, eq)), value = trim(part.substr(eq + 1));
        if (name.empty()) continue;
        // Only a value both starting and ending with a quote loses them; a lone '"' is kept as is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

size_t char_count(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

SessionResolver::RemoteCheckTurn::RemoteCheckTurn(SessionResolver& owner, const ConfigData& cfg)
    : owner_(owner) {
    // Half of the spare request threads: the other half stays for every other caller.
    std::int64_t bound = std::max<std::int64_t>(1, cfg.server_threads.value_or(2) / 2);
    // fetch_add returns the count before this check, so with server_threads 8 the bound is 4 and
    // the fifth check at once sees 4 and is refused; its increment is undone before the throw. An
    // unset or 1-thread setting still allows one check.
    if (owner_.remote_checks_.fetch_add(1) >= bound) {
        owner_.remote_checks_.fetch_sub(1);
        throw ServiceUnavailable("every place for a remote session check is taken (" + std::to_string(bound) +
                                 ")");
    }
}

// Releases the place on every exit from the check, including a throw out of the remote call.
SessionResolver::RemoteCheckTurn::~RemoteCheckTurn() { owner_.remote_checks_.fetch_sub(1); }

namespace {

// What a refused credential is remembered under: the check asked, its trust, the credential.
std::string failed_check_key(const Verifier& check, const std::string& credential) {
    // The check's entry text, its trust and the credential, joined by newlines, so the same
    // credential refused by one check is still asked of another.
    return std::string(check.entry->get_string()) + '\n' + std::to_string(static_cast<int>(check.trust)) +
           '\n' + credential;
}

}  // namespace

bool SessionResolver::remote_check_failed_lately(const ConfigData& cfg, const SessionCacheKey& key) const {
    // A refusal is kept for at most 5 seconds, or less when auth_cache_timeout is shorter: with a
    // timeout of 3 it is kept 3 seconds.
    double lifetime = std::min(kFailedCheckLifetime, static_cast<double>(cfg.auth_cache_timeout));
    return failed_checks_.get_fresh(key, lifetime).has_value();
}

void SessionResolver::remember_failed_check(const SessionCacheKey& key) { failed_checks_.store(key, true); }

Session SessionResolver::get_request_session(const std::optional<std::string>& rhost,
                                             const std::optional<std::string>& cookie,
                                             const std::optional<std::string>& authorization,
                                             bool is_gatelink) {
    ConfigPtr cfg = config_.get();
    // A configured development session wins over any header the request sends.
    if (cfg->devel_session) return cfg->devel_session;
    // The portal path needs the gatelink flag, a configured kws_auth_glsid and a non-empty cookie;
    // when it finds no session, the bearer header is still tried.
    if (is_gatelink && !cfg->kws_auth_glsid.null() && cookie && !cookie->empty()) {
        if (Session s = get_session_from_glsid(rhost, *cookie)) return s;
    }
    if (authorization) return get_session_from_bearer(rhost, *authorization);
    return nullptr;
}

Session SessionResolver::get_session_from_glsid(const std::optional<std::string>& rhost,
                                                const std::string& cookie) {
    ConfigPtr cfg = config_.get();
    double timeout = static_cast<double>(cfg->auth_cache_timeout);
    SessionCacheKey key{rhost, cookie};
    if (auto hit = cached_gatelink_sessions_.lookup(key)) {
        double now = now_seconds();
        // A hit is used only while both its store time plus auth_cache_timeout and its own "exp"
        // are not yet past: stored at 100 with timeout 60 and exp 130, it serves until 130.
        if (hit->stored + timeout >= now && number_or_zero(*hit->value, "exp") >= now) {
            metrics::session_cache("portal", true);
            return hit->value;
        }
    }
    metrics::session_cache("portal", false);
    const Verifier check = choose_verifier(cfg->kws_auth_glsid, rhost);
    const json::value* url = check.entry;
    if (!url || !url->is_string()) {
        log_.log({"Authentication failed", "Missing kws_auth_glsid for '" + host_text(rhost) + "'"});
        return nullptr;
    }
    // A refusal is remembered for the check that gave it, and for what that check may vouch
    // for: another check, or the same one trusted further, may well accept.
    const SessionCacheKey failed_key{rhost, failed_check_key(check, cookie)};
    // Checked before a turn is taken, so a remembered refusal costs neither a place nor a remote
    // call.
    if (remote_check_failed_lately(*cfg, failed_key)) return nullptr;
    // Held across the whole cookie loop; when no place is free ServiceUnavailable leaves here and
    // the refusal is not remembered.
    RemoteCheckTurn turn(*this, *cfg);
    using clock = std::chrono::steady_clock;
    // One deadline for all cookies: each call gets only what is left of auth_reqs_timeout.
    auto deadline = clock::now() + std::chrono::duration<double>(static_cast<double>(cfg->auth_reqs_timeout));
    int tried = 0;
    for (const auto& [name, value] : parse_cookies(cookie)) {
        if (!name.starts_with("glsid_")) continue;
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        // Stops after kMaxGlsidCookies calls or when the deadline has passed; cookies not named
        // "glsid_" do not count.
        if (tried == kMaxGlsidCookies || left <= 0) break;
        ++tried;
        auto colon = value.find(':');
        // The text before the first ':' of the value, or "0" without one, goes to the remote
        // server as a header.
        std::string hint = colon == std::string::npos ? "0" : value.substr(0, colon);
        json::value reply;
        metrics::remote_session_check("portal");
        try {
            HttpClientRequest req;
            req.url = std::string(url->get_string());
            req.headers = {{"X-QN-az-id", hint}};
            req.cookies = {{name, value}};
            req.timeout = left;
            req.max_body = session_size_limit(*cfg);
            reply = parse_json(http_request(req).body);
        } catch (...) {
            metrics::remote_session_check_failed("portal");
            log_.log({"GLSID Authentication failed", "Exception:"}, {.debugonly = true, .dotrace = true});
            continue;
        }
        // An answer that is not an object with "ses", or that is beyond the check's trust, is
        // skipped like a failed call.
        if (!reply.is_object() || !reply.get_object().contains("ses")) continue;
        if (!within_trust(check.trust, rhost, reply.get_object(), "GLSID Authentication failed")) continue;
        json::object session = std::move(reply.get_object());
        json::object cookies;
        cookies[name] = value;
        // The session records under "auth" the one cookie that was accepted, not the whole header.
        session["auth"] = json::object{{"cookies", std::move(cookies)}};
        Session s = std::make_shared<const json::object>(std::move(session));
        // Cached under the whole Cookie header, so another header carrying the same cookie misses
        // the cache.
        cached_gatelink_sessions_.store(key, s);
        return s;
    }
    log_.log({"GLSID Authentication failed", "No valid session found"}, {.debugonly = true});
    // Reached also when the count or the deadline ended the loop early; the whole header is then
    // remembered as refused.
    remember_failed_check(failed_key);
    return nullptr;
}

Session SessionResolver::get_session_from_bearer(const std::optional<std::string>& rhost,
                                                 const std::string& authorization) {
    ConfigPtr cfg = config_.get();
    double timeout = static_cast<double>(cfg->auth_cache_timeout);
    SessionCacheKey key{rhost, authorization};
    // Freshness here is the store time alone; the token's own "exp" is not looked at on a hit.
    if (auto s = cached_bearer_sessions_.get_fresh(key, timeout)) {
        metrics::session_cache("bearer", true);
        return *s;
    }
    metrics::session_cache("bearer", false);
    // In debug mode the size bound is skipped; it counts characters, not bytes.
    if (!cfg->kws_debug) {
        auto limit = cfg->max_http_bearer_size;
        if (static_cast<std::int64_t>(char_count(authorization)) > limit) return nullptr;
    }
    // The scheme must be exactly "Bearer " with that case and one space.
    if (!authorization.starts_with("Bearer ")) return nullptr;
    Session s;
    // Only a header of exactly 79 characters whose text after "Bearer " starts with kVeruzo goes
    // to the remote check; any other is decoded as a JWT, whose errors leave this method.
    if (authorization.size() == 79 && authorization.compare(7, 6, kVeruzo) == 0)
        s = get_session_from_pgsec(rhost, authorization);
    else
        s = decode_session_from_JWT(rhost, authorization.substr(7));
    // Only sessions are cached; a null result is asked again next time.
    if (s) cached_bearer_sessions_.store(key, s);
    return s;
}

// The "exp", "iat", "ses" and issue-time checks shared by the two bearer kinds.
bool SessionResolver::claims_acceptable(const ConfigData& cfg, const json::object& claims, const char* failed,
                                        const std::optional<std::string>& rhost) {
    // Each of the three members must be present; the first one missing refuses the session.
    for (const char* member : {"exp", "iat", "ses"}) {
        if (!claims.contains(member)) {
            log_.log({failed, std::string("Missing '") + member + "' from '" + host_text(rhost) +
                                  "', session:\n" + cut_for_log(to_json(claims), kLogSessionMax)},
                     {.debugonly = true});
            return false;
        }
    }
    double min_iat = cfg.session_min_iat;
    const json::value& iat = claims.at("iat");
    // A non-numeric "iat" is refused like an old one: with session_min_iat 1000, an "iat" of 999
    // fails and 1000 passes.
    if (!iat.is_number() || iat.to_number<double>() < min_iat) {
        log_.log({failed, "Iat too old from '" + host_text(rhost) + "', session:\n" +
                              cut_for_log(to_json(claims), kLogSessionMax)},
                 {.debugonly = true});
        return false;
    }
    return true;
}

// A remote check's session beyond what that check may vouch for counts as no session.
bool SessionResolver::within_trust(Trust trust, const std::optional<std::string>& rhost,
                                   const json::object& session, const char* failed) {
    auto refusal = beyond_trust(trust, rhost, session);
    if (!refusal) return true;
    // The refusal's reason goes to the debug log only; the caller just sees no session.
    log_.log({failed, refusal->why + ", from '" + host_text(rhost) + "'"}, {.debugonly = true});
    return false;
}

Session SessionResolver::get_session_from_pgsec(const std::optional<std::string>& rhost,
                                                const std::string& authorization) {
    ConfigPtr cfg = config_.get();
    const Verifier check = choose_verifier(cfg->kws_auth_pgsec, rhost);
    const json::value* url = check.entry;
    if (!url || !url->is_string()) {
        log_.log({"PGSEC Authentication failed", "Missing kws_auth_pgsec for '" + host_text(rhost) + "'"});
        return nullptr;
    }
    const SessionCacheKey failed_key{rhost, failed_check_key(check, authorization)};
    // Looked up before the turn in run_pgsec_check, so a remembered refusal costs no place.
    if (remote_check_failed_lately(*cfg, failed_key)) return nullptr;
    Session s = run_pgsec_check(*cfg, *url, rhost, authorization);
    // A session beyond the check's trust is refused and remembered like a failed call.
    if (s && !within_trust(check.trust, rhost, *s, "PGSEC Authentication failed")) s = nullptr;
    if (!s) remember_failed_check(failed_key);
    return s;
}

Session SessionResolver::run_pgsec_check(const ConfigData& cfg, const json::value& url,
                                         const std::optional<std::string>& rhost,
                                         const std::string& authorization) {
    // Taken outside the try, so a full set of places throws ServiceUnavailable to the caller
    // instead of returning null.
    RemoteCheckTurn turn(*this, cfg);
    json::value reply;
    metrics::remote_session_check("veruzo");
    try {
        HttpClientRequest req;
        req.url = std::string(url.get_string());
        req.headers = {{"Authorization", authorization}};
        req.timeout = static_cast<double>(cfg.auth_reqs_timeout);
        req.max_body = session_size_limit(cfg);
        reply = parse_json(http_request(req).body);
        // Thrown inside the try so that a non-object answer takes the same failure path as a
        // failed call.
        if (!reply.is_object()) throw ValueError("the session check did not answer a JSON object");
    } catch (...) {
        metrics::remote_session_check_failed("veruzo");
        log_.log({"PGSEC Authentication failed", "Exception:"}, {.debugonly = true, .dotrace = true});
        return nullptr;
    }
    json::object session = std::move(reply.get_object());
    // Applied after the trust check's caller has the answer in hand; a refusal here is remembered
    // by get_session_from_pgsec.
    if (!claims_acceptable(cfg, session, "PGSEC Authentication failed", rhost)) return nullptr;
    // The session carries the header it was checked with under "auth".
    session["auth"] = json::object{{"headers", json::object{{"Authorization", authorization}}}};
    return std::make_shared<const json::object>(std::move(session));
}

Session SessionResolver::decode_session_from_JWT(const std::optional<std::string>& rhost,
                                                 const std::string& token) {
    ConfigPtr cfg = config_.get();
    const Verifier verifier = choose_verifier(cfg->jwt_public_key_data, rhost);
    const json::value* key = verifier.entry;
    // A host with neither its own key nor a "*" key throws rather than returning null.
    if (!key || !key->is_string()) throw ValueError("No JWT public key for '" + host_text(rhost) + "'");
    json::object claims = verify_jwt_rs256(token, std::string(key->get_string()), kAudiences, now_seconds());
    // Refused like any other token that does not verify: the caller answers 401.
    if (auto refusal = beyond_trust(verifier.trust, rhost, claims)) {
        if (refusal->audience) throw InvalidAudienceError(refusal->why);
        throw DecodeError(refusal->why);
    }
    if (!claims_acceptable(*cfg, claims, "JWT Authentication failed", rhost)) return nullptr;
    claims["auth"] = json::object{{"headers", json::object{{"Authorization", "Bearer " + token}}}};
    return std::make_shared<const json::object>(std::move(claims));
}

}  // namespace korvel
