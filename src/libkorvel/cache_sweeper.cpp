#include "libkorvel/cache_sweeper.hpp"

#include "libkorvel/korvel_server.hpp"

namespace korvel {

namespace {

// An interval set to 0 by a reload while the sweeper runs: pause this long between passes until
// it is set again.
constexpr double kMinimumPause = 1.0;

}  // namespace

CacheSweeper::CacheSweeper(KorvelServer& server)
    : server_(server),
      loop_(
          "cache_cleanup_thread", server.logger(), [this] { return cache_cleanup_function(); },
          kMinimumPause) {
    loop_.set_thread_name("kws-sweeper");
}

CacheSweeper::~CacheSweeper() { loop_.stop(); }

double CacheSweeper::cache_cleanup_function() {
    ConfigPtr cfg = server_.config().get();
    // The bounds follow a reload made by any writer of the configuration.
    server_.apply_cache_bounds(*cfg);
    double now = now_seconds();
    // The environment cache is taken afresh: a reload of the resource database replaces it.
    korvel::cache_cleanup_function(server_.resources().rescache(), KorvelResources::lifetime(*cfg), now);
    korvel::cache_cleanup_function(server_.service_cache().cached_service(), ServiceCache::lifetime(*cfg),
                                   now);
    auto auth_lifetime = static_cast<double>(cfg->auth_cache_timeout);
    korvel::cache_cleanup_function(server_.sessions().cached_bearer_sessions(), auth_lifetime, now);
    korvel::cache_cleanup_function(server_.sessions().cached_gatelink_sessions(), auth_lifetime, now);
    auto interval = static_cast<double>(server_.config().get()->cache_cleanup_interval);
    return interval > 0 ? interval : kMinimumPause;
}

}  // namespace korvel
