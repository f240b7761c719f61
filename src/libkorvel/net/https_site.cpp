// HTTPS transport: TLS connections that read a request header on the loop, hand the request to
// a request thread, read the body only when the entry point asks for it, and write the answer
// with chunked framing and keep-alive.

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <limits>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "libcommon/errors.hpp"
#include "libkorvel/http_entry.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/net/event_loop.hpp"

namespace korvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kIoTimeout = std::chrono::seconds(60);
// An unread request body up to this size is read and dropped so that the connection stays usable.
constexpr std::uint64_t kMaxDrain = 1 << 20;

class HttpsConnection : public std::enable_shared_from_this<HttpsConnection> {
public:
    HttpsConnection(tcp::socket socket, ssl::context& tls, KorvelServer& server, asio::thread_pool& pool)
        : stream_(std::move(socket), tls), server_(server), pool_(pool) {}

    void start() {
        beast::get_lowest_layer(stream_).expires_after(kHeaderTimeout);
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    if (!ec) self->read_header(kHeaderTimeout);
                                });
    }

private:
    void read_header(std::chrono::seconds timeout) {
        header_parser_.emplace();
        header_parser_->header_limit(64 * 1024);
        // The entry point applies the configured limit after the session check.
        header_parser_->body_limit(boost::none);
        body_parser_.reset();
        body_taken_ = false;
        beast::get_lowest_layer(stream_).expires_after(timeout);
        http::async_read_header(stream_, buffer_, *header_parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->dispatch_request();
                                });
    }

    void dispatch_request() {
        beast::get_lowest_layer(stream_).expires_never();
        const auto& h = header_parser_->get();
        GatewayRequest req;
        req.REQUEST_METHOD = std::string(h.method_string());
        std::string_view target = h.target();
        auto q = target.find('?');
        req.PATH_INFO = std::string(target.substr(0, q));
        if (q != std::string_view::npos) req.QUERY_STRING = std::string(target.substr(q + 1));
        auto opt = [&](http::field f) -> std::optional<std::string> {
            auto it = h.find(f);
            if (it == h.end()) return std::nullopt;
            return std::string(it->value());
        };
        req.CONTENT_TYPE = opt(http::field::content_type);
        req.CONTENT_LENGTH = opt(http::field::content_length);
        req.HTTP_HOST = opt(http::field::host);
        req.HTTP_COOKIE = opt(http::field::cookie);
        req.HTTP_AUTHORIZATION = opt(http::field::authorization);
        if (auto it = h.find("x-forward-https"); it != h.end()) req.HTTP_X_FORWARD_HTTPS = std::string(it->value());
        keep_alive_ = h.keep_alive();
        expect_continue_ = beast::iequals(h[http::field::expect], "100-continue");
        has_body_ = !header_parser_->is_done();
        prefetched_.reset();
        body_broken_ = false;
        if (has_body_) take_buffered_body();
        head_ = h.method() == http::verb::head;

        asio::post(pool_, [self = shared_from_this(), req = std::move(req)] {
            std::shared_ptr<std::string> wire;
            try {
                HttpAnswer answer =
                    common_web_application(self->server_, req, [self](std::size_t n) { return self->read_body(n); });
                wire = std::make_shared<std::string>(frame(answer, self->head_));
            } catch (...) {
                // The entry point answers every failure itself; this is the transport giving up.
                self->post_close();
                return;
            }
            asio::post(self->stream_.get_executor(), [self, wire] { self->write_answer(wire); });
        });
    }

    // A small body usually arrives in the same record as its header: it is already in memory,
    // so handing it over costs no read and no trip through the loop.
    void take_buffered_body() {
        auto len = header_parser_->content_length();
        if (!len || *len > buffer_.size()) return;
        body_parser_.emplace(std::move(*header_parser_));
        body_parser_->body_limit(*len);
        beast::error_code ec;
        std::size_t used = body_parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec || !body_parser_->is_done()) {
            // Cannot happen for a complete fixed-length body; the request gets no body and the
            // connection ends after the answer.
            body_broken_ = true;
            body_taken_ = true;
            keep_alive_ = false;
            return;
        }
        prefetched_ = std::move(body_parser_->get().body());
        body_taken_ = true;
        expect_continue_ = false;
    }

    // Request thread: reads the body through the loop and waits for it.
    std::string read_body(std::size_t n) {
        if (body_broken_) throw OSError("unreadable request body");
        if (prefetched_) {
            if (prefetched_->size() != n) throw OSError("request body shorter than its Content-Length");
            return std::move(*prefetched_);
        }
        std::promise<beast::error_code> done;
        auto fut = done.get_future();
        asio::post(stream_.get_executor(), [self = shared_from_this(), &done, n] {
            self->start_body_read(n, [&done](beast::error_code ec) { done.set_value(ec); });
        });
        beast::error_code ec = fut.get();
        if (ec) throw OSError("reading the request body: " + ec.message());
        std::string body = std::move(body_parser_->get().body());
        if (body.size() != n) throw OSError("request body shorter than its Content-Length");
        return body;
    }

    template <class Done>
    void start_body_read(std::size_t n, Done done) {
        body_taken_ = true;
        body_parser_.emplace(std::move(*header_parser_));
        body_parser_->body_limit(static_cast<std::uint64_t>(n));
        auto read = [self = shared_from_this(), done]() mutable {
            beast::get_lowest_layer(self->stream_).expires_after(kIoTimeout);
            http::async_read(self->stream_, self->buffer_, *self->body_parser_,
                             [done](beast::error_code ec, std::size_t) mutable { done(ec); });
        };
        if (expect_continue_) {
            expect_continue_ = false;
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
            http::async_write(stream_, *cont,
                              [cont, read, done](beast::error_code ec, std::size_t) mutable {
                                  if (ec) return done(ec);
                                  read();
                              });
        } else {
            read();
        }
    }

    // Request thread: the answer as it goes on the wire (status line, headers, chunked body), in
    // one buffer, so that the loop only encrypts and sends it.
    static std::string frame(const HttpAnswer& answer, bool head) {
        std::string out;
        out.reserve(256 + answer.body.size());
        out += "HTTP/1.1 ";
        out += std::to_string(answer.status);
        out += ' ';
        out += answer.reason;
        out += "\r\n";
        for (const auto& [name, value] : *answer.headers) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "\r\n";
        // 204, 304 and answers to HEAD have no body at all: a chunk terminator there would be read
        // as the start of the next answer.
        if (head || answer.status == 204 || answer.status == 304) return out;
        if (!answer.body.empty()) {
            char size[24];
            int n = std::snprintf(size, sizeof size, "%zx\r\n", answer.body.size());
            out.append(size, static_cast<size_t>(n));
            out += answer.body;
            out += "\r\n";
        }
        out += "0\r\n\r\n";
        return out;
    }

    void write_answer(std::shared_ptr<std::string> wire) {
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        asio::async_write(stream_, asio::buffer(*wire),
                          [self = shared_from_this(), wire](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->after_write();
                          });
    }

    void after_write() {
        if (!keep_alive_) return graceful_close();
        if (has_body_ && !body_taken_) {
            // The entry point answered without the body. A small one is read and dropped so the
            // connection can serve the next request; a large one, or one the client holds back
            // waiting for "100 Continue", ends the connection.
            auto len = header_parser_->content_length();
            if (expect_continue_ || !len || *len > kMaxDrain) return graceful_close();
            body_parser_.emplace(std::move(*header_parser_));
            body_parser_->body_limit(*len);
            beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
            http::async_read(stream_, buffer_, *body_parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_header(kIdleTimeout);
                             });
            return;
        }
        read_header(kIdleTimeout);
    }

    void graceful_close() {
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
    }

    void post_close() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).close();
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    KorvelServer& server_;
    asio::thread_pool& pool_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> header_parser_;
    std::optional<http::request_parser<http::string_body>> body_parser_;
    bool keep_alive_ = true;
    bool expect_continue_ = false;
    bool has_body_ = false;
    bool body_taken_ = false;
    std::optional<std::string> prefetched_;
    bool body_broken_ = false;
    bool head_ = false;
};

}  // namespace

struct EventLoop::Impl {
    asio::io_context ioc{1};
    std::optional<asio::signal_set> signals;
    std::optional<asio::thread_pool> pool;
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer accept_pause{ioc};
    std::function<void(int)> on_signal;
    KorvelServer* server = nullptr;
    std::atomic<bool> running{false};

    void wait_signal() {
        signals->async_wait([this](beast::error_code ec, int signo) {
            if (ec) return;
            on_signal(signo);
            wait_signal();
        });
    }

    void accept() {
        acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: pause instead of spinning on the error.
                accept_pause.expires_after(std::chrono::milliseconds(100));
                accept_pause.async_wait([this](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<HttpsConnection>(std::move(socket), *tls, *server, *pool)->start();
            accept();
        });
    }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::install_signal_handler(std::function<void(int)> on_signal) {
    impl_->on_signal = std::move(on_signal);
    impl_->signals.emplace(impl_->ioc, SIGHUP, SIGINT, SIGTERM);
    impl_->wait_signal();
}

void EventLoop::start_request_pool(std::size_t threads) { impl_->pool.emplace(threads); }

void EventLoop::listen(KorvelServer& server, const std::string& address, int port, const std::string& key_file,
                       const std::string& crt_file) {
    impl_->server = &server;
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::single_dh_use);
    impl_->tls->use_certificate_chain_file(crt_file);
    impl_->tls->use_private_key_file(key_file, ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address(address), static_cast<unsigned short>(port));
    impl_->acceptor.emplace(impl_->ioc);
    impl_->acceptor->open(ep.protocol());
    impl_->acceptor->set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor->bind(ep);
    impl_->acceptor->listen(asio::socket_base::max_listen_connections);
    impl_->accept();
}

void EventLoop::run() {
    impl_->running = true;
    auto work = asio::make_work_guard(impl_->ioc);
    impl_->ioc.run();
    impl_->running = false;
}

void EventLoop::stop() { impl_->ioc.stop(); }

bool EventLoop::running() const { return impl_->running.load(); }

void EventLoop::post(std::function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

}  // namespace korvel
