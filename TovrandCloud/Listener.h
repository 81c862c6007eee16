// The listening socket of the service: accepts, admits each connection under the connection
// limits and starts its HttpConnection; waits and retries when accepting fails. Owned by
// runServer() and its pending accept; lives on the I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "TovrandCloud/ServerContext.h"

namespace ombrel::cloud {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Each connection goes to the next of `loops` in turn; the listener itself runs on `io`.
  Listener(boost::asio::io_context& io, std::vector<Strand> loops, ServerContext& server);
  std::expected<boost::asio::ip::tcp::endpoint, std::string> listen();
  void accept();

 private:
  // Out of descriptors, the same accept fails at once again: wait, doubling up to a second, and
  // say so once rather than at every try.
  void acceptFailed(const boost::beast::error_code& ec);
  void serve(boost::asio::ip::tcp::socket socket, const Strand& strand);
  void refuse(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer,
              ConnectionLimits::Refusal why);

  boost::asio::io_context& io_;
  std::vector<Strand> loops_;
  std::size_t next_ = 0;
  ServerContext& server_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  std::size_t failedAccepts_ = 0;
  std::size_t refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refusalLogged_;
};

}  // namespace ombrel::cloud
