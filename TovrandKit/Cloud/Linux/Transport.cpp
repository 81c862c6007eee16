/*
 * Splits a URL into the parts connect() needs and sets TLS up so that a handshake succeeds only
 * with a certificate that chains to a known root and matches the host. The context, shared by
 * connections, asks for the chain check; prepareTls adds the host check to one SSL object and has
 * to run before its handshake, as secure() does.
 */
#include "TovrandKit/Cloud/Linux/Transport.h"

#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/url/parse.hpp>

namespace ombrel {

HttpSession::Tls::Tls() : context(boost::asio::ssl::context::tls_client) {
  // Reads SSL_CERT_FILE / SSL_CERT_DIR when set, else the system store.
  context.set_default_verify_paths();
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
}

namespace Transport {

std::expected<Endpoint, TransportError> splitURL(std::string_view url, bool webSocket) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(TransportError{"unsupported URL"});
  auto& u = *parsed;
  std::string scheme = u.scheme();
  Endpoint e;
  if (scheme == "https" || (webSocket && scheme == "wss")) {
    e.tls = true;
  } else if (scheme == "http" || (webSocket && scheme == "ws")) {
    e.tls = false;
  } else {
    return std::unexpected(TransportError{"unsupported URL"});
  }
  if (!u.has_authority() || u.host_address().empty()) {
    return std::unexpected(TransportError{"unsupported URL"});
  }
  e.host = u.host_address();
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (e.tls ? "443" : "80");
  e.hostField = u.encoded_host_and_port();
  e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
  return e;
}

bool prepareTls(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  // An error means that host is a name, not an address. SNI carries only names, so an address
  // skips it and is matched against the certificate's IP entries.
  if (ec) {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    return SSL_set1_host(ssl, host.c_str()) == 1;
  }
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
}

std::string describe(std::string_view stage, const boost::system::error_code& ec) {
  std::string text(stage);
  text += " failed";
  if (ec) {
    text += ": ";
    text += ec.message();
  }
  return text;
}

}  // namespace Transport
}  // namespace ombrel
