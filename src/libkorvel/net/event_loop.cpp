#include "libkorvel/net/event_loop.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "libkorvel/korvel_server.hpp"
#include "libkorvel/net/context_runners.hpp"
#include "libkorvel/net/listener.hpp"
#include "libkorvel/net/tls_context.hpp"

namespace korvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

net::TransportLimits limits_from(const ConfigData& cfg) {
    net::TransportLimits limits;
    limits.min_rate = static_cast<std::uint64_t>(cfg.http_body_min_rate);
    limits.rate_window =
        std::chrono::milliseconds(static_cast<std::int64_t>(cfg.http_body_rate_window * 1000));
    return limits;
}

// A deadline is kept to within a tick: a quarter of the body's rate window at most, so that a
// short window still cuts a stalled body in time.
std::chrono::milliseconds sweep_tick(const net::TransportLimits& limits) {
    return std::clamp(limits.rate_window / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
}

// A step that waits longer than this hands the other connections of its context to a spare
// request thread; most service calls end well within it.
constexpr auto kWaitingPatience = std::chrono::milliseconds(4);

}  // namespace

// Members are destroyed in reverse: the connection threads' contexts, and with them every
// connection, go before the TLS context and the deadline sweeper the connections use.
struct EventLoop::Impl {
    std::optional<asio::ssl::context> tls;
    asio::io_context loop{1};
    std::optional<net::DeadlineSweeper> deadlines;
    std::optional<net::ContextRunners> runners;
    std::optional<asio::signal_set> signals;
    std::optional<net::Listener> listener;
    std::function<void(int)> on_signal;
    std::optional<asio::signal_set> reopen_signals;
    std::function<void()> on_reopen;
    std::atomic<bool> running{false};

    void wait_signal() {
        signals->async_wait([this](boost::system::error_code ec, int signo) {
            if (ec) return;
            on_signal(signo);
            wait_signal();
        });
    }

    void wait_reopen() {
        reopen_signals->async_wait([this](boost::system::error_code ec, int) {
            if (ec) return;
            on_reopen();
            wait_reopen();
        });
    }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::install_signal_handler(std::function<void(int)> on_signal) {
    impl_->on_signal = std::move(on_signal);
    impl_->signals.emplace(impl_->loop, SIGHUP, SIGINT, SIGTERM);
    impl_->wait_signal();
}

void EventLoop::install_reopen_handler(std::function<void()> on_reopen) {
    impl_->on_reopen = std::move(on_reopen);
    impl_->reopen_signals.emplace(impl_->loop, SIGUSR1);
    impl_->wait_reopen();
}

void EventLoop::start_request_pool(std::size_t threads) {
    // One context per processor, each run by one thread at a time: more would only take turns.
    // The `threads` request threads stand by to take over a context whose thread waits.
    std::size_t contexts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, threads);
    impl_->runners.emplace(contexts, threads, kWaitingPatience);
}

void EventLoop::listen(KorvelServer& server, const std::string& address, int port,
                       const std::string& key_file, const std::string& crt_file) {
    if (!impl_->runners) throw std::logic_error("listen before start_request_pool");
    impl_->tls.emplace(net::make_server_tls_context(key_file, crt_file));
    tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    net::TransportLimits limits = limits_from(*server.config().get());
    impl_->deadlines.emplace(impl_->loop, sweep_tick(limits));
    impl_->deadlines->start();
    impl_->listener.emplace(impl_->loop, impl_->runners->contexts(), *impl_->tls, server, limits,
                            *impl_->deadlines, endpoint);
    impl_->listener->start();
}

void EventLoop::run() {
    impl_->running = true;
    auto work = asio::make_work_guard(impl_->loop);
    impl_->loop.run();
    impl_->running = false;
}

void EventLoop::stop() {
    impl_->loop.stop();
    if (impl_->runners) impl_->runners->stop();
}

bool EventLoop::running() const { return impl_->running.load(); }

void EventLoop::post(std::function<void()> fn) { asio::post(impl_->loop, std::move(fn)); }

}  // namespace korvel
