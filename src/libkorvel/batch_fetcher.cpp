#include "libkorvel/batch_fetcher.hpp"

#include "libkorvel/korvel_server.hpp"

namespace korvel {

namespace {

// Without a batch to take, the next pass comes after this pause.
constexpr double kIdlePause = 1.0;

}  // namespace

BatchFetcher::BatchFetcher(KorvelServer& server)
    : server_(server),
      loop_(
          "batch_fetch_function", server.logger(), [this] { return batch_fetch_function(); }, kIdlePause) {}

BatchFetcher::~BatchFetcher() { loop_.stop(); }

double BatchFetcher::batch_fetch_function() { return kIdlePause; }

std::size_t BatchFetcher::start_batch_shutdown() {
    std::lock_guard lk(runners_mutex_);
    return 0;
}

void BatchFetcher::wait_batch_shutdown() { std::lock_guard lk(runners_mutex_); }

void BatchFetcher::join_runners() { std::lock_guard lk(runners_mutex_); }

}  // namespace korvel
