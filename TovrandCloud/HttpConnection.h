// One HTTP connection, plain or TLS, keep-alive: reads a request under the header and body limits,
// answers it through the API, or hands an admitted signaling upgrade to a SocketConnection.
// Owned by its pending operations (shared_from_this); its handlers run on its I/O thread, under
// the server's state lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "TovrandCloud/ServerContext.h"

namespace ombrel::cloud {

template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(ServerContext& server, Strand strand, Stream&& stream, bool loopback,
                 ConnectionLimits::Slot slot);

  void start();
  [[nodiscard]] const Strand& executor() const { return strand_; }

 private:
  void read();
  void onHeader(const boost::beast::error_code& ec);
  [[nodiscard]] std::chrono::seconds headerTimeout() const;
  void onRequest(const boost::beast::error_code& ec);
  void respond(int status, std::string body, unsigned version, bool keepAlive,
               std::chrono::milliseconds delay,
               const std::vector<std::pair<std::string, std::string>>& headers);

  void write();
  void close();

  ServerContext& server_;
  Strand strand_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  bool loopback_;
  ConnectionLimits::Slot slot_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::chrono::steady_clock::time_point started_;
};

extern template class HttpConnection<PlainStream>;
extern template class HttpConnection<TlsStream>;

}  // namespace ombrel::cloud
