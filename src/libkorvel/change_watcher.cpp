#include "libkorvel/change_watcher.hpp"

#include "libkorvel/korvel_server.hpp"

namespace korvel {

namespace {

// A reload that set the interval to 0 leaves the watcher running at this pace until it is set again.
constexpr double kMinimumPause = 1.0;

}  // namespace

ChangeWatcher::ChangeWatcher(KorvelServer& server)
    : server_(server),
      loop_(
          "KorvelServer.config_autoreload_function", server.logger(),
          [this] { return config_autoreload_function(); }, kMinimumPause) {}

ChangeWatcher::~ChangeWatcher() { loop_.stop(); }

double ChangeWatcher::config_autoreload_function() {
    auto interval = static_cast<double>(server_.config().get()->config_autoreload);
    return interval > 0 ? interval : kMinimumPause;
}

}  // namespace korvel
