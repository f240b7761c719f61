#pragma once
// A server-side TLS stream where OpenSSL reads and writes the socket itself: no staging buffers
// between the socket and the TLS engine, so an idle connection holds only OpenSSL's session state
// (its record buffers are freed as they run empty). An operation calls OpenSSL and, when OpenSSL
// asks for the socket to become readable or writable, waits for that on the socket's reactor and
// calls again. Serves Beast's HTTP and WebSocket operations as an asynchronous stream.
// Owns: the socket and its SSL object. Threads: one operation of each direction at a time, and
// all of them on one thread at a time (the connection's context or strand). Locks: none.

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "libkorvel/net/http_connection.hpp"

namespace korvel::net {

class TlsStream {
  public:
    using executor_type = ConnectionExecutor;
    using next_layer_type = ConnectionSocket;
    using lowest_layer_type = ConnectionSocket;

    /// Takes `socket` (made non-blocking) and a new SSL object of `tls` in the server role.
    TlsStream(ConnectionSocket socket, boost::asio::ssl::context& tls);
    TlsStream(TlsStream&& other) noexcept = default;
    TlsStream& operator=(TlsStream&& other) noexcept = default;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    ConnectionSocket& next_layer() noexcept { return socket_; }
    ConnectionSocket& lowest_layer() noexcept { return socket_; }
    SSL* native_handle() noexcept { return ssl_.get(); }
    /// Whether OpenSSL holds bytes read from the socket that no read has taken yet.
    bool has_pending() const noexcept { return SSL_has_pending(ssl_.get()) == 1; }

    template <class Handler>
    auto async_handshake(Handler&& handler) {
        return boost::asio::async_compose<Handler, void(boost::system::error_code)>(Op<Kind::handshake>{this},
                                                                                    handler, socket_);
    }

    /// Sends close_notify, then reads and drops whatever comes until the peer's.
    template <class Handler>
    auto async_shutdown(Handler&& handler) {
        return boost::asio::async_compose<Handler, void(boost::system::error_code)>(Op<Kind::shutdown>{this},
                                                                                    handler, socket_);
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        Op<Kind::read> op{this};
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() == 0) continue;
            op.data = b.data();
            op.size = b.size();
            break;
        }
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            std::move(op), handler, socket_);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        Op<Kind::write> op{this};
        std::size_t total = boost::asio::buffer_size(buffers);
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            op.data = const_cast<void*>(b.data());
            op.size = b.size();
            // A frame's header and its payload go out in one record, not a record each.
            if (b.size() < total && b.size() < kRecord) {
                op.size = std::min(total, kRecord);
                op.copy.reset(new char[op.size]);
                boost::asio::buffer_copy(boost::asio::buffer(op.copy.get(), op.size), buffers);
                op.data = op.copy.get();
            }
            break;
        }
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            std::move(op), handler, socket_);
    }

  private:
    static constexpr std::size_t kRecord = 16384;
    enum class Kind { handshake, read, write, shutdown };

    struct Step {
        enum class Next { done, wait_read, wait_write } next;
        boost::system::error_code ec;
        std::size_t n;
    };
    Step step(Kind kind, void* data, std::size_t size);

    template <Kind K>
    struct Op {
        TlsStream* stream;
        void* data = nullptr;
        std::size_t size = 0;
        std::unique_ptr<char[]> copy;  ///< a write's pieces gathered (kept until OpenSSL took them)
        bool finishing = false;
        boost::system::error_code result;
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, boost::system::error_code ec = {}) {
            if (finishing) return complete(self, result, n);
            bool first = !waited_;
            waited_ = true;
            if (ec) return complete(self, ec, 0);
            Step s{};
            if ((K == Kind::read || K == Kind::write) && size == 0)
                s = Step{Step::Next::done, {}, 0};
            else
                s = stream->step(K, data, size);
            switch (s.next) {
                case Step::Next::wait_read:
                    return stream->socket_.async_wait(ConnectionSocket::wait_read, std::move(self));
                case Step::Next::wait_write:
                    return stream->socket_.async_wait(ConnectionSocket::wait_write, std::move(self));
                case Step::Next::done:
                    break;
            }
            if (!first) return complete(self, s.ec, s.n);
            // Done at once: the handler still runs as if from the reactor, never inside the call
            // that started the operation.
            finishing = true;
            result = s.ec;
            n = s.n;
            boost::asio::post(std::move(self));
        }

        template <class Self>
        static void complete(Self& self, boost::system::error_code ec, std::size_t n) {
            if constexpr (K == Kind::read || K == Kind::write)
                self.complete(ec, n);
            else
                self.complete(ec);
        }

        bool waited_ = false;
    };

    struct SslFree {
        void operator()(SSL* s) const noexcept { SSL_free(s); }
    };

    ConnectionSocket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
    bool close_notify_sent_ = false;
};

/// The WebSocket closing handshake's TLS part (found by Beast through the stream's namespace).
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TlsStream& stream, TeardownHandler&& handler) {
    stream.async_shutdown(std::forward<TeardownHandler>(handler));
}

}  // namespace korvel::net
