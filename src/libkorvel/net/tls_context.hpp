#pragma once
// The server's TLS context: TLS 1.2 at least, forward-secret AEAD suites only, the server's
// order of preference. Built once at listen; read by every handshake.

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace korvel::net {

/// Loads the PEM key and certificate chain; throws when either is refused.
boost::asio::ssl::context make_server_tls_context(const std::string& key_file, const std::string& crt_file);

}  // namespace korvel::net
