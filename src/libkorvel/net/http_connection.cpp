#include "libkorvel/net/http_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "libkorvel/http_entry.hpp"
#include "libkorvel/korvel_server.hpp"
#include "libkorvel/metrics.hpp"
#include "libkorvel/net/context_runners.hpp"
#include "libkorvel/net/request_mapping.hpp"
#include "libkorvel/net/response_framing.hpp"
#include "libkorvel/net/tls_stream.hpp"
#include "libkorvel/net/websocket_connection.hpp"
#include "libkorvel/net/websocket_entry.hpp"

namespace korvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr std::size_t kIdleReadSize = 4096;

// A fault in the client's framing, answered with 400 before the connection closes; the ends of
// a connection (end of stream, a message cut short) and the stream's own errors are not.
bool is_framing_fault(const beast::error_code& ec) {
    if (ec.category() != beast::http::make_error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::need_buffer &&
           ec != http::error::buffer_overflow && ec != http::error::stale_parser;
}

// A connection's next step: the operation it starts completes on the thread that started it
// when it can complete at once (a send that fits the socket, say), instead of being handed to
// another request thread and waking it. Each connection has one chain of steps, so nothing
// waits behind it.
template <class Handler>
struct NextStep {
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        handler(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(NextStep*) { return true; }
};

template <class Handler>
NextStep<std::decay_t<Handler>> next_step(Handler&& h) {
    return {std::forward<Handler>(h)};
}

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(ConnectionSocket socket, ssl::context& tls, KorvelServer& server,
                   const TransportLimits& limits, DeadlineSweeper& deadlines)
        : stream_(std::move(socket), tls),
          server_(server),
          limits_(limits),
          deadline_(deadlines.watch(stream_.next_layer().native_handle())) {}

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
    }

  private:
    // What to do once a body has been read: serve the request, or (a body the answer did not
    // need, read to keep the connection) go on to the next request.
    enum class AfterBody { serve, next_request };

    // The request in progress and its answer, replaced whole for each request.
    struct Exchange {
        // Declared, not defaulted: some compilers judge a nested class with member initializers
        // not default-constructible inside the class that encloses it.
        Exchange() {}
        http::request_parser<http::string_body> parser;
        GatewayRequest gateway;
        std::optional<PendingRequest> pending;  ///< the entry point's check asked for the body
        Framing framing;
        bool expect_continue = false;
        bool body_left = false;         ///< the stream still holds a body nobody read
        std::uint64_t body_bytes = 0;   ///< read from the stream while reading the body
        std::uint64_t window_mark = 0;  ///< body_bytes when the current rate window began
        std::string wire;               ///< the answer being written
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    };

    ConnectionSocket& socket() { return stream_.next_layer(); }

    void handshake() {
        deadline_.expires_after(limits_.header_timeout);
        stream_.async_handshake(next_step([self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->read_header();
        }));
    }

    // Between requests the connection may idle longer than a header may take to arrive: wait for
    // the first bytes of the next request, then give its header the header deadline.
    void await_next_request() {
        if (buffer_.size() > 0) return read_header();
        // An idle connection keeps no exchange and no read buffer: most connections idle most of
        // the time. It waits for the socket to turn readable, and only then takes a buffer to
        // read into. (OpenSSL frees its record buffers as they run empty.)
        ex_.reset();
        buffer_.shrink_to_fit();
        deadline_.expires_after(limits_.idle_timeout);
        if (stream_.has_pending()) return read_next_request();
        socket().async_wait(ConnectionSocket::wait_read,
                            next_step([self = shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->read_next_request();
                            }));
    }

    void read_next_request() {
        stream_.async_read_some(buffer_.prepare(kIdleReadSize),
                                next_step([self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_header();
                                }));
    }

    void read_header() {
        ex_.emplace();
        ex_->parser.header_limit(limits_.header_limit);
        // The entry point sets the body's limit once it has seen the session.
        ex_->parser.body_limit(boost::none);
        deadline_.expires_after(limits_.header_timeout);
        // A header that came whole with the read that woke the connection (the usual case) is
        // parsed here: Beast would post its completion to another request thread.
        if (buffer_.size() > 0) {
            beast::error_code ec;
            buffer_.consume(ex_->parser.put(buffer_.data(), ec));
            if (ec != http::error::need_more) return on_header(ec);
        }
        http::async_read_header(stream_, buffer_, ex_->parser,
                                next_step([self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->on_header(ec);
                                }));
    }

    void on_header(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431);
        if (is_framing_fault(ec)) return refuse(400);
        if (ec) return close();
        deadline_.expires_never();

        const auto& h = ex_->parser.get();
        if (!servable(request_shape(h))) return refuse(400);
        ex_->framing.version = h.version() == 10 ? 10 : 11;
        ex_->framing.head = h.method() == http::verb::head;
        ex_->framing.keep_alive = h.keep_alive();
        ex_->expect_continue = h.version() >= 11 && beast::iequals(h[http::field::expect], "100-continue");
        ex_->body_left = !ex_->parser.is_done();
        ex_->gateway = to_gateway_request(h);
        // A request whose first path segment is path_websocket goes to the WebSocket handshake
        // instead of the entry point.
        if (is_websocket_path(ex_->gateway.PATH_INFO, server_.config().get()->path_websocket))
            return waiting_step(&HttpConnection::upgrade);
        waiting_step(&HttpConnection::check);
    }

    // The session check and the handler may wait (on a worker, another server, a lock): if they
    // wait long, a spare thread takes over the other connections of this one's context.
    void waiting_step(void (HttpConnection::*step)()) {
        WaitingStep waiting;
        (this->*step)();
    }

    void check() {
        EntryCheck check = check_request(server_, ex_->gateway);
        if (auto* answer = std::get_if<HttpAnswer>(&check)) return answer_without_body(*answer);
        ex_->pending = std::move(std::get<PendingRequest>(check));
        if (!ex_->body_left) return serve();
        ex_->parser.body_limit(ex_->pending->body_length.value_or(ex_->pending->body_limit));
        if (take_buffered_body()) return serve();
        if (!ex_->expect_continue) return read_body(AfterBody::serve);
        ex_->expect_continue = false;
        deadline_.expires_after(limits_.header_timeout);
        asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                          next_step([self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->read_body(AfterBody::serve);
                          }));
    }

    // The session check runs here, on the request thread; a refusal is an HTTP answer after which
    // the connection closes. An accepted connection leaves with the stream: the upgrade request
    // carries no body and the client sends no frame before the answer, so the buffer holds nothing.
    void upgrade() {
        if (ex_->body_left) return refuse(400);
        if (!websocket::is_upgrade(ex_->parser.get())) return refuse(426);
        auto check = check_websocket_handshake(server_, ex_->gateway);
        if (auto* answer = std::get_if<HttpAnswer>(&check)) {
            ex_->framing.keep_alive = false;
            return write_answer(*answer);
        }
        serve_websocket_connection(std::move(stream_), ex_->parser.release(),
                                   std::move(std::get<WebSocketPeer>(check)), server_, std::move(deadline_));
    }

    // A small body usually arrives with its header: when all of it is in the buffer already, it is
    // parsed there, without another read operation.
    bool take_buffered_body() {
        auto length = ex_->parser.content_length();
        if (!length || buffer_.size() < *length) return false;
        beast::error_code ec;
        buffer_.consume(ex_->parser.put(buffer_.data(), ec));
        if (ec || !ex_->parser.is_done()) return false;
        ex_->body_left = false;
        return true;
    }

    void read_body(AfterBody then) {
        ex_->window_mark = ex_->body_bytes;
        deadline_.expires_after(limits_.rate_window);
        read_body_some(then);
    }

    // The body comes in as fast as the client sends it; each rate window that brings the
    // minimum opens the next one, so a slow but steady upload goes on and a stalled one is cut.
    void read_body_some(AfterBody then) {
        http::async_read_some(
            stream_, buffer_, ex_->parser,
            next_step([self = shared_from_this(), then](beast::error_code ec, std::size_t n) {
                self->on_body_some(ec, n, then);
            }));
    }

    void on_body_some(beast::error_code ec, std::size_t n, AfterBody then) {
        ex_->body_bytes += n;
        if (ec == http::error::body_limit && then == AfterBody::serve) {
            ex_->body_left = true;
            return answer_without_body(
                body_too_large(server_, ex_->gateway, *ex_->pending, ex_->pending->body_limit + 1));
        }
        if (is_framing_fault(ec) && then == AfterBody::serve) return refuse(400);
        if (ec) return close();
        if (ex_->parser.is_done()) {
            ex_->body_left = false;
            deadline_.expires_never();
            if (then == AfterBody::serve) return waiting_step(&HttpConnection::serve);
            return await_next_request();
        }
        if (ex_->body_bytes - ex_->window_mark >= window_quota()) return read_body(then);
        read_body_some(then);
    }

    std::uint64_t window_quota() const {
        return limits_.min_rate * static_cast<std::uint64_t>(limits_.rate_window.count()) / 1000;
    }

    void serve() {
        deadline_.expires_never();
        write_answer(serve_request(server_, ex_->gateway, *ex_->pending, ex_->parser.get().body()));
    }

    // The entry point answered without the body. A small one is read and dropped after the
    // answer so that the connection can serve the next request; a large or chunked one, or one
    // the client holds back until "100 Continue", ends the connection.
    void answer_without_body(const HttpAnswer& answer) {
        if (ex_->body_left) {
            auto length = ex_->parser.content_length();
            if (ex_->expect_continue || !length || *length > limits_.max_drain)
                ex_->framing.keep_alive = false;
        }
        write_answer(answer);
    }

    // A request whose framing cannot be trusted: its answer, then the end of the connection.
    void refuse(int status) {
        ex_->framing.version = ex_->parser.get().version() == 10 ? 10 : 11;
        ex_->framing.keep_alive = false;
        ex_->framing.head = false;
        ex_->body_left = false;
        write_answer(refusal(server_, status));
    }

    void write_answer(const HttpAnswer& answer) {
        // A node that shuts down reads no further request: each connection ends after its answer,
        // so keep-alive callers cannot hold the processors with 503s while the workers end.
        if (server_.shutting_down()) ex_->framing.keep_alive = false;
        ex_->wire = frame_answer(answer, ex_->framing);
        metrics::request_done(ex_->gateway.PATH_INFO, answer.status, ex_->started);
        deadline_.expires_after(
            limits_.header_timeout +
            std::chrono::seconds(ex_->wire.size() / std::max<std::uint64_t>(limits_.min_rate, 1)));
        asio::async_write(stream_, asio::buffer(ex_->wire),
                          next_step([self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->after_answer();
                          }));
    }

    void after_answer() {
        if (!ex_->framing.keep_alive) return graceful_close();
        if (ex_->body_left) {
            ex_->parser.body_limit(limits_.max_drain);
            return read_body(AfterBody::next_request);
        }
        await_next_request();
    }

    void graceful_close() {
        deadline_.expires_after(kCloseTimeout);
        stream_.async_shutdown(next_step([self = shared_from_this()](beast::error_code) { self->close(); }));
    }

    // The watch ends before the descriptor is closed: a sweep must never shut down a number
    // the next accepted socket may already carry.
    void close() {
        deadline_.release();
        beast::error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }

    TlsStream stream_;
    KorvelServer& server_;
    const TransportLimits limits_;
    DeadlineSweeper::Slot deadline_;  ///< after the stream: dropped before the socket closes
    beast::flat_buffer buffer_;
    std::optional<Exchange> ex_;
    metrics::OpenConnection counted_{false};
};

}  // namespace

void serve_https_connection(ConnectionSocket socket, ssl::context& tls, KorvelServer& server,
                            const TransportLimits& limits, DeadlineSweeper& deadlines) {
    std::make_shared<HttpConnection>(std::move(socket), tls, server, limits, deadlines)->start();
}

}  // namespace korvel::net
