#include "libkorvel/net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace korvel::net {

namespace {

int bio_fd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// OpenSSL's own socket BIO writes with write(2): a peer gone raises SIGPIPE. This one sends with
// MSG_NOSIGNAL, and reports the end of the peer's data so that a cut stream is told from a close.
int bio_write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n;
    do n = ::send(bio_fd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n;
    do n = ::recv(bio_fd(b), data, static_cast<std::size_t>(len), 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    if (n == 0 && len > 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
        default:
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "connection socket");
        if (!m || BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
            BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1)
            throw std::bad_alloc();
        return m;
    }();
    return method;
}

}  // namespace

TlsStream::TlsStream(ConnectionSocket socket, boost::asio::ssl::context& tls)
    : socket_(std::move(socket)), ssl_(SSL_new(tls.native_handle())) {
    if (!ssl_) throw std::bad_alloc();
    socket_.non_blocking(true);
    BIO* bio = BIO_new(socket_method());
    if (!bio) throw std::bad_alloc();
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
    SSL_set_bio(ssl_.get(), bio, bio);
    // Writes may be partial (each is a write_some) and retried from a buffer that moved; the
    // record buffers are freed whenever they run empty.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_.get());
}

TlsStream::Step TlsStream::step(Kind kind, void* data, std::size_t size) {
    SSL* ssl = ssl_.get();
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int r = 0;
    switch (kind) {
        case Kind::handshake:
            r = SSL_do_handshake(ssl);
            break;
        case Kind::read:
            r = SSL_read_ex(ssl, data, size, &n);
            break;
        case Kind::write:
            r = SSL_write_ex(ssl, data, size, &n);
            break;
        case Kind::shutdown:
            if (!close_notify_sent_) {
                r = SSL_shutdown(ssl);
                if (r < 0) break;
                close_notify_sent_ = true;
                if (r == 1) break;
            }
            // Our close_notify is out. What the peer still sends is read and dropped until its
            // own: a socket closed with unread bytes resets the connection, and the peer may
            // then lose the last answer (or close frame) before it has read it. The
            // connection's deadline bounds the wait.
            for (;;) {
                char scratch[4096];
                r = SSL_read_ex(ssl, scratch, sizeof scratch, &n);
                if (r <= 0) break;
            }
            n = 0;
            if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) r = 1;
            break;
    }
    if (r > 0) return {Step::Next::done, {}, n};
    int sys = errno;
    Step s{Step::Next::done, {}, 0};
    switch (SSL_get_error(ssl, r)) {
        case SSL_ERROR_WANT_READ:
            s.next = Step::Next::wait_read;
            break;
        case SSL_ERROR_WANT_WRITE:
            s.next = Step::Next::wait_write;
            break;
        case SSL_ERROR_ZERO_RETURN:
            s.ec = boost::asio::error::eof;
            break;
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0)
                s.ec = sys ? boost::system::error_code(sys, boost::system::system_category())
                           : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
            else
                s.ec = boost::system::error_code(static_cast<int>(ERR_peek_error()),
                                                 boost::asio::error::get_ssl_category());
            break;
        default: {
            unsigned long e = ERR_peek_error();
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                s.ec = boost::asio::ssl::error::stream_truncated;
            else
                s.ec = boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
        }
    }
    if (s.next == Step::Next::done && !s.ec) s.ec = boost::asio::ssl::error::stream_truncated;
    ERR_clear_error();
    return s;
}

}  // namespace korvel::net
