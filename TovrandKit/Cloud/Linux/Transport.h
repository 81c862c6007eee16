// Internal to HttpSession and WebSocketTask: URL splitting, the TLS client context and the way
// both reach a server (resolve, connect, TLS handshake). Included only from .cpp files, since it
// pulls in Asio, Beast and OpenSSL.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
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

// A short, request-free description of a failed transfer; the stage alone without an error code.
[[nodiscard]] std::string describe(std::string_view stage, const boost::system::error_code& ec);

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The step of connect() that failed ("host lookup", "connection", "TLS handshake") and why. No
// error code when the TLS session could not even be set up for the host.
struct ConnectFailure {
  std::string_view stage;
  boost::system::error_code error;
};

using ConnectOutcome = std::expected<void, ConnectFailure>;

// The step of connect() after the TCP connection: the TLS handshake, or nothing for plain TCP.
template <class Stream, class Done>
void secure(Stream& stream, const Endpoint& endpoint, Done done) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!prepareTls(stream.native_handle(), endpoint.host)) {
      return done(ConnectOutcome(std::unexpect, ConnectFailure{"TLS setup", {}}));
    }
    stream.async_handshake(
        boost::asio::ssl::stream_base::client,
        [done = std::move(done)](const boost::system::error_code& ec) mutable {
          if (ec) {
            return done(ConnectOutcome(std::unexpect, ConnectFailure{"TLS handshake", ec}));
          }
          done(ConnectOutcome());
        });
  } else {
    done(ConnectOutcome());
  }
}

// Resolves the endpoint, connects `stream` and, for a TLS stream, shakes hands with SNI and
// verification of the server's certificate for the host; then `done` gets the outcome. The
// caller bounds it in time (cancelling `resolver` and closing `stream` when its deadline passes)
// and keeps `stream`, `resolver` and `endpoint` alive until `done` runs, as `done` keeps it.
template <class Stream, class Done>
void connect(Stream& stream, boost::asio::ip::tcp::resolver& resolver, const Endpoint& endpoint,
             Done done) {
  resolver.async_resolve(
      endpoint.host, endpoint.port,
      [&stream, &endpoint, done = std::move(done)](
          const boost::system::error_code& ec,
          const boost::asio::ip::tcp::resolver::results_type& results) mutable {
        if (ec) return done(ConnectOutcome(std::unexpect, ConnectFailure{"host lookup", ec}));
        boost::beast::get_lowest_layer(stream).async_connect(
            results, [&stream, &endpoint, done = std::move(done)](
                         const boost::system::error_code& ec2,
                         const boost::asio::ip::tcp::endpoint&) mutable {
              if (ec2)
                return done(ConnectOutcome(std::unexpect, ConnectFailure{"connection", ec2}));
              secure(stream, endpoint, std::move(done));
            });
      });
}

}  // namespace Transport
}  // namespace ombrel
