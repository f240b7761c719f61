#include "libkorvel/net/tls_context.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

namespace korvel::net {

namespace ssl = boost::asio::ssl;

namespace {

// TLS 1.2 suites with ephemeral key exchange and authenticated encryption, strongest first;
// TLS 1.3 suites all qualify and keep OpenSSL's defaults.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

}  // namespace

ssl::context make_server_tls_context(const std::string& key_file, const std::string& crt_file) {
    ssl::context tls(ssl::context::tls_server);
    SSL_CTX* ctx = tls.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        throw std::runtime_error("cannot set the minimum TLS version");
    if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1)
        throw std::runtime_error("cannot set the TLS suites");
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_RENEGOTIATION | SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE);
    tls.use_certificate_chain_file(crt_file);
    tls.use_private_key_file(key_file, ssl::context::pem);
    return tls;
}

}  // namespace korvel::net
