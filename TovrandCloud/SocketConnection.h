// One signaling WebSocket: its handshake, its reads handed to the hub, and the frames queued for
// it written in order under the socket's and the service's queue budgets. Owned by its pending
// operations (shared_from_this) and, once attached, by the hub; lives on the I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "TovrandCloud/ServerContext.h"

namespace ombrel::cloud {

template <class Stream>
class SocketConnection final : public SignalingConnection,
                               public QueuedSocket,
                               public std::enable_shared_from_this<SocketConnection<Stream>> {
 public:
  SocketConnection(ServerContext& server, Stream&& stream, TokenOwner owner,
                   ConnectionLimits::Slot slot);

  void accept(boost::beast::http::request<boost::beast::http::string_body> request,
              std::chrono::milliseconds hold, bool tokenInProtocol);

  void sendText(std::string text) override;

  // The caller may be walking the very list that this socket's end changes: the queue goes now,
  // the rest in a task of its own.
  void shed(const char* why) override;
  void close(std::uint16_t code) override;
  void drop() override;
  void freeze() override;

 private:
  void handshake(const boost::beast::http::request<boost::beast::http::string_body>& request);
  void readSome();
  void onRead(const boost::beast::error_code& ec, std::size_t n);
  void writeNext();
  void finish(const std::string& why);
  void leaveHub();

  ServerContext& server_;
  boost::beast::websocket::stream<Stream> ws_;
  boost::asio::steady_timer holdTimer_;
  boost::beast::flat_buffer buffer_;
  std::size_t messageBytes_ = 0;
  bool oversize_ = false;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool readActive_ = false;
  bool open_ = false;
  bool attached_ = false;
  bool closing_ = false;
  bool shedding_ = false;
  bool frozen_ = false;
  bool ended_ = false;
  QueueBudget::Id budgetId_ = 0;
  ConnectionLimits::Slot slot_;
};

extern template class SocketConnection<PlainStream>;
extern template class SocketConnection<TlsStream>;

}  // namespace ombrel::cloud
