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
          kMinimumPause) {}

CacheSweeper::~CacheSweeper() { loop_.stop(); }

double CacheSweeper::cache_cleanup_function() {
    auto interval = static_cast<double>(server_.config().get()->cache_cleanup_interval);
    return interval > 0 ? interval : kMinimumPause;
}

}  // namespace korvel
