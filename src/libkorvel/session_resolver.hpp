#pragma once
// SessionResolver: the caller's session from the development session, a portal cookie, or a
// bearer header ("VERUZO" remote check or RS256 JWT), with the two timed caches.
// Owns: the portal and bearer session caches. Threads: request threads (and the WebSocket
// handshake); the cache sweeper sweeps the caches. Locks: only the caches' own mutexes, for
// single map operations; no lock is held across a remote check. A remote check (portal cookie or
// "VERUZO") holds the request thread it runs on: at most half of `server_threads` run at once,
// a check beyond that is refused as unavailable (503) rather than waiting on a thread, so that
// slow remote servers never take every request thread from the other callers.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "libcommon/timed_cache.hpp"
#include "libkorvel/handler.hpp"

namespace korvel {

class KorvelConfig;
enum class Trust;
struct ConfigData;
class ServerLog;

/// A session cache key: (host key, the whole Cookie or Authorization header text).
using SessionCacheKey = std::pair<std::optional<std::string>, std::string>;
using SessionCache = TimedCache<SessionCacheKey, Session>;

class SessionResolver {
  public:
    SessionResolver(const KorvelConfig& config, ServerLog& log) : config_(config), log_(log) {}

    /// The caller's session, or null. May throw the token verification errors.
    Session get_request_session(const std::optional<std::string>& rhost,
                                const std::optional<std::string>& cookie,
                                const std::optional<std::string>& authorization, bool is_gatelink = true);
    /// The portal check of a Cookie header: the first "glsid_" cookie the portal accepts.
    Session get_session_from_glsid(const std::optional<std::string>& rhost, const std::string& cookie);
    /// The bearer check of an Authorization header ("VERUZO" or JWT), cached.
    Session get_session_from_bearer(const std::optional<std::string>& rhost,
                                    const std::string& authorization);
    /// The remote "VERUZO" check.
    Session get_session_from_pgsec(const std::optional<std::string>& rhost, const std::string& authorization);
    /// The local RS256 check of a JWT; throws the token verification errors.
    Session decode_session_from_JWT(const std::optional<std::string>& rhost, const std::string& token);

    SessionCache& cached_gatelink_sessions() { return cached_gatelink_sessions_; }
    SessionCache& cached_bearer_sessions() { return cached_bearer_sessions_; }

  private:
    /// One remote check's place among those that may run at once; throws ServiceUnavailable
    /// when every place is taken.
    class RemoteCheckTurn {
      public:
        RemoteCheckTurn(SessionResolver& owner, const ConfigData& cfg);
        ~RemoteCheckTurn();
        RemoteCheckTurn(const RemoteCheckTurn&) = delete;
        RemoteCheckTurn& operator=(const RemoteCheckTurn&) = delete;

      private:
        SessionResolver& owner_;
    };
    /// A remote check of this key failed a moment ago: it is not asked again so soon.
    bool remote_check_failed_lately(const ConfigData& cfg, const SessionCacheKey& key) const;
    void remember_failed_check(const SessionCacheKey& key);
    Session run_pgsec_check(const ConfigData& cfg, const boost::json::value& url,
                            const std::optional<std::string>& rhost, const std::string& authorization);

    bool claims_acceptable(const ConfigData& cfg, const boost::json::object& claims, const char* failed,
                           const std::optional<std::string>& rhost);
    bool within_trust(Trust trust, const std::optional<std::string>& rhost,
                      const boost::json::object& session, const char* failed);

    const KorvelConfig& config_;
    ServerLog& log_;
    SessionCache cached_gatelink_sessions_;
    SessionCache cached_bearer_sessions_;
    std::atomic<std::int64_t> remote_checks_{0};  ///< remote checks running now
    TimedCache<SessionCacheKey, bool> failed_checks_;
};

}  // namespace korvel
