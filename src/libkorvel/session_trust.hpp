#pragma once
// Who a key or a remote session check speaks for. Written once here; the README's "Security"
// section repeats the table.
//
//   | verifier (per-host setting entry)                      | speaks for                       |
//   |--------------------------------------------------------|----------------------------------|
//   | "*" entry of jwt_public_key_data / jwt_public_key_file,| anyone: every tenant, admins     |
//   |   kws_auth_glsid, kws_auth_pgsec; no host key at all   |                                  |
//   | the entry of one host key (a tenant's own key or check)| that tenant only: no             |
//   |                                                        | "urn:kwsadmin" audience, and its |
//   |                                                        | sessions' "iss" is that host key |
//
// A tenant's key is given to the tenant's own issuer; were it trusted like the installation's,
// that tenant could mint administrator sessions and act as any other tenant.
// Owns: nothing. Threads: any.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "libconfig/config_keys.hpp"

namespace korvel {

/// The reach of the verifier that produced a session.
enum class Trust {
    installation,  // the "*" entry: speaks for anyone
    tenant,        // the entry of the request's own host key: speaks for that host's tenant only
};

/// The entry of a per-host verifier setting that checks a request of `rhost`, with its reach.
struct Verifier {
    const boost::json::value* entry = nullptr;  // null: none configured
    Trust trust = Trust::installation;
};

/// The verifier for `rhost`: its own entry (tenant trust), else the "*" entry (installation).
Verifier choose_verifier(const PerHost& setting, const std::optional<std::string>& rhost);

/// Why a session is beyond what its verifier may vouch for.
struct TrustRefusal {
    bool audience;  // it names the administrators' audience (else: its "iss" is not the host key)
    std::string why;
};

/// Why `session` (claims of a JWT, or a remote check's answer) is beyond what a verifier of
/// `trust` for `rhost` may vouch for, or none when it is within. A tenant's verifier may not
/// give the administrators' audience (alone or in a list) and must name its own host key in "iss".
std::optional<TrustRefusal> beyond_trust(Trust trust, const std::optional<std::string>& rhost,
                                         const boost::json::object& session);

}  // namespace korvel
