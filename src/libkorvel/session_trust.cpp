/*
 * Decides which entry of a per-host verifier setting checks a request and how far that entry may
 * vouch. choose_verifier prefers the host's own entry with tenant trust and falls back to "*" with
 * installation trust; beyond_trust then refuses tenant-checked sessions that name the admin
 * audience or whose "iss" is not the host key.
 */
#include "libkorvel/session_trust.hpp"

#include <boost/json/array.hpp>

namespace korvel {
namespace json = boost::json;

namespace {

// Part of the sessions that the admin endpoints accept: spelled exactly.
constexpr std::string_view kAdminAudience = "urn:kwsadmin";

bool names_admin_audience(const json::value* aud) {
    if (!aud) return false;
    // The audience may be one string or an array; non-string array items are ignored.
    if (aud->is_string()) return aud->get_string() == kAdminAudience;
    if (const json::array* list = aud->if_array())
        for (const auto& a : *list)
            if (a.is_string() && a.get_string() == kAdminAudience) return true;
    return false;
}

}  // namespace

Verifier choose_verifier(const PerHost& setting, const std::optional<std::string>& rhost) {
    if (setting.null()) return {};
    // A host key of "*" would be the fallback entry itself, not a tenant.
    if (rhost && *rhost != "*")
        if (const json::value* own = setting.exact(*rhost)) return {own, Trust::tenant};
    // The "*" entry may be absent too, giving a null entry that callers treat as no verifier.
    return {setting.exact("*"), Trust::installation};
}

std::optional<TrustRefusal> beyond_trust(Trust trust, const std::optional<std::string>& rhost,
                                         const json::object& session) {
    if (trust == Trust::installation) return std::nullopt;
    if (names_admin_audience(session.if_contains("aud")))
        return TrustRefusal{true, "a tenant's own key or check cannot give an administrator session"};
    const json::value* iss = session.if_contains("iss");
    // Without a host key no "iss" can match, so a tenant-checked session is always refused then.
    if (!rhost || !iss || !iss->is_string() || iss->get_string() != *rhost)
        return TrustRefusal{false, "a tenant's own key or check speaks only for its host: 'iss' must be '" +
                                       rhost.value_or("") + "'"};
    return std::nullopt;
}

}  // namespace korvel
