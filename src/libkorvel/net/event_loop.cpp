#include "libkorvel/net/event_loop.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "libcommon/errors.hpp"
#include "libkorvel/korvel_server.hpp"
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

}  // namespace

// Members are destroyed in reverse: the request context, and with it every connection, goes
// before the TLS context and the deadline sweeper the connections use.
struct EventLoop::Impl {
    std::optional<asio::ssl::context> tls;
    asio::io_context loop{1};
    std::optional<net::DeadlineSweeper> deadlines;
    std::optional<asio::io_context> requests;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> requests_work;
    std::vector<std::thread> request_threads;
    std::optional<asio::signal_set> signals;
    std::optional<net::Listener> listener;
    std::function<void(int)> on_signal;
    std::optional<asio::signal_set> reopen_signals;
    std::function<void()> on_reopen;
    std::atomic<bool> running{false};

    ~Impl() {
        if (requests) requests->stop();
        for (auto& t : request_threads) t.join();
    }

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

    void run_requests() {
        ::pthread_setname_np(::pthread_self(), "kws-request");
        while (true) {
            try {
                requests->run();
                return;
            } catch (...) {
                // A connection whose handler failed is dropped with it; the thread goes on serving
                // the others.
                std::fprintf(stderr, "request thread: %s\n", current_error_text().c_str());
            }
        }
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
    impl_->requests.emplace(static_cast<int>(threads));
    impl_->requests_work.emplace(impl_->requests->get_executor());
    for (std::size_t i = 0; i < threads; ++i)
        impl_->request_threads.emplace_back([this] { impl_->run_requests(); });
}

void EventLoop::listen(KorvelServer& server, const std::string& address, int port,
                       const std::string& key_file, const std::string& crt_file) {
    if (!impl_->requests) throw std::logic_error("listen before start_request_pool");
    impl_->tls.emplace(net::make_server_tls_context(key_file, crt_file));
    tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
    net::TransportLimits limits = limits_from(*server.config().get());
    impl_->deadlines.emplace(impl_->loop, sweep_tick(limits));
    impl_->deadlines->start();
    impl_->listener.emplace(impl_->loop, *impl_->requests, *impl_->tls, server, limits, *impl_->deadlines,
                            endpoint);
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
    if (impl_->requests) impl_->requests->stop();
}

bool EventLoop::running() const { return impl_->running.load(); }

void EventLoop::post(std::function<void()> fn) { asio::post(impl_->loop, std::move(fn)); }

}  // namespace korvel
