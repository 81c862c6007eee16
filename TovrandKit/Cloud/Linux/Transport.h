// Internal to HttpSession and WebSocketTask: URL splitting and the TLS client context. Included
// only from .cpp files, since it pulls in Asio, Beast and OpenSSL.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "TovrandKit/Cloud/HttpSession.h"

namespace ombrel {

struct HttpSession::Tls {
  Tls();
  boost::asio::ssl::context context;
};

namespace Transport {

struct Endpoint {
  bool tls = false;
  std::string host;  // without IPv6 brackets
  std::string port;
  std::string hostField;  // the Host header: host, with its port when one is given
  std::string target;     // path and query
};

// `webSocket` accepts ws/wss (and http/https as the same); otherwise http/https only.
[[nodiscard]] std::expected<Endpoint, TransportError> splitURL(std::string_view url,
                                                               bool webSocket);

// SNI and host-name (or IP address) verification for one connection.
[[nodiscard]] bool prepareTls(SSL* ssl, const std::string& host);

// A short, request-free description of a failed transfer.
[[nodiscard]] std::string describe(std::string_view stage, const boost::system::error_code& ec);

}  // namespace Transport
}  // namespace ombrel
