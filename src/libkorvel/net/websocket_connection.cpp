#include "libkorvel/net/websocket_connection.hpp"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>

#include "libkorvel/korvel_server.hpp"
#include "libkorvel/metrics.hpp"
#include "libkorvel/net/context_runners.hpp"

namespace korvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Without pings (an interval of nothing), a silent peer is let go after this long.
constexpr auto kIdleWithoutPings = std::chrono::seconds(60);
// A message is read in pieces of at most this size, so that each frame that comes in shows the
// peer is there; the message as a whole is bounded by read_message_max.
constexpr std::size_t kReadPiece = 64 * 1024;
// A read buffer that grew past this for a large message is given back once it is served.
constexpr std::size_t kKeptBuffer = 64 * 1024;
constexpr std::size_t kMinAnswerRate = 4096;  ///< bytes per second

class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
    // Every handler of the stream runs on the strand, and with it every step of Beast's
    // operations: a read and a ping or an answer share the stream's state.
    template <class Handler>
    auto on_strand(Handler&& h) {
        return asio::bind_executor(strand_, std::forward<Handler>(h));
    }

  public:
    WebSocketConnection(TlsStream stream, WebSocketPeer peer, KorvelServer& server,
                        DeadlineSweeper::Slot deadline)
        : ws_(std::move(stream)),
          strand_(asio::make_strand(ws_.get_executor())),
          deadline_(std::move(deadline)),
          peer_(std::move(peer)),
          server_(server),
          ping_timer_(strand_) {
        auto cfg = server_.config().get();
        ping_interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(cfg->websocket_ping_interval));
        // A peer must show itself (a pong, or any frame) within two ping intervals.
        idle_ = ping_interval_ > ping_interval_.zero()
                    ? std::max(std::chrono::duration_cast<std::chrono::milliseconds>(2 * ping_interval_),
                               std::chrono::milliseconds(1))
                    : std::chrono::milliseconds(kIdleWithoutPings);
        // Beast reads 0 as "no limit": a limit of nothing or less refuses every message instead.
        ws_.read_message_max(
            cfg->max_http_request_size > 0 ? static_cast<std::uint64_t>(cfg->max_http_request_size) : 1);
    }

    void accept(http::request<http::string_body> request) {
        request_ = std::move(request);
        // The handshake and the peer's silence have the sweeper's deadlines (Beast's own timer
        // would fire off the strand): once open, each frame that comes, a pong to our pings
        // included, gives the peer another two ping intervals.
        deadline_.expires_after(kHandshakeTimeout);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = websocket::stream_base::none();
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        ws_.async_accept(request_, on_strand([self = shared_from_this()](beast::error_code ec) {
                             if (ec) return;
                             self->heard();
                             self->running_ = true;
                             self->do_ping();
                             self->read();
                         }));
    }

  private:
    void heard() { deadline_.expires_after(idle_); }

    void do_ping() {
        if (!running_ || ping_interval_ <= ping_interval_.zero()) return;
        // A ping still on its way is not doubled.
        if (!pinging_) {
            pinging_ = true;
            ws_.async_ping(
                {}, on_strand([self = shared_from_this()](beast::error_code) { self->pinging_ = false; }));
        }
        ping_timer_.expires_after(ping_interval_);
        ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->do_ping();
        });
    }

    void read() {
        heard();
        read_piece();
    }

    void read_piece() {
        ws_.async_read_some(buffer_, kReadPiece,
                            on_strand([self = shared_from_this()](beast::error_code ec, std::size_t) {
                                if (ec) return self->closed();
                                self->heard();
                                if (!self->ws_.is_message_done()) return self->read_piece();
                                self->on_message();
                            }));
    }

    // Served here, on the connection's strand: the next message is not read before this one is
    // answered, so messages are answered in arrival order, and the handler blocks one request
    // thread, never the main loop; if it waits long, a spare takes over the thread's context.
    void on_message() {
        std::string payload = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
        bool binary = ws_.got_binary();
        // No frame is read while the message is served: its time is not the peer's silence.
        deadline_.expires_never();
        WebSocketAnswer a = [&] {
            WaitingStep waiting;
            return serve_websocket_message(server_, peer_, payload);
        }();
        metrics::websocket_message(payload, a.kind == WebSocketAnswer::Kind::answer,
                                   a.kind == WebSocketAnswer::Kind::close);
        switch (a.kind) {
            case WebSocketAnswer::Kind::none:
                return read();
            case WebSocketAnswer::Kind::close:
                return ws_.async_close(
                    websocket::close_reason{},
                    on_strand([self = shared_from_this()](beast::error_code) { self->closed(); }));
            case WebSocketAnswer::Kind::answer:
                break;
        }
        answer_ = std::move(a.body);
        ws_.binary(binary);
        // No frame is read while the answer goes out either: it has the time a slow but moving
        // reader needs.
        deadline_.expires_after(idle_ + std::chrono::seconds(answer_.size() / kMinAnswerRate));
        ws_.async_write(asio::buffer(answer_),
                        on_strand([self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->closed();
                            std::string().swap(self->answer_);
                            self->read();
                        }));
    }

    void closed() {
        running_ = false;
        ping_timer_.cancel();
    }

    websocket::stream<TlsStream> ws_;
    asio::strand<ConnectionExecutor> strand_;
    DeadlineSweeper::Slot deadline_;            ///< after the stream: dropped before the socket closes
    http::request<http::string_body> request_;  ///< the upgrade request, until it is answered
    WebSocketPeer peer_;
    KorvelServer& server_;
    asio::steady_timer ping_timer_;
    std::chrono::steady_clock::duration ping_interval_{};
    std::chrono::milliseconds idle_{};
    beast::flat_buffer buffer_;
    std::string answer_;
    bool running_ = false;
    bool pinging_ = false;
    metrics::OpenConnection counted_{true};
};

}  // namespace

void serve_websocket_connection(TlsStream stream, http::request<http::string_body> request,
                                WebSocketPeer peer, KorvelServer& server, DeadlineSweeper::Slot deadline) {
    auto c = std::make_shared<WebSocketConnection>(std::move(stream), std::move(peer), server,
                                                   std::move(deadline));
    c->accept(std::move(request));
}

}  // namespace korvel::net
