// One signaling WebSocket: its handshake, its reads handed to the hub, and the frames queued for
// it written in order under the socket's and the service's queue budgets. Owned by its pending
// operations (shared_from_this) and, once attached, by the hub. Its stream lives on its strand;
// its state is the server's, under the state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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
  SocketConnection(ServerContext& server, Strand strand, Stream&& stream, TokenOwner owner,
                   ConnectionLimits::Slot slot);

  // On its strand, under the state lock, as are all of the calls below.
  void accept(boost::beast::http::request<boost::beast::http::string_body> request,
              std::chrono::milliseconds hold, bool tokenInProtocol);

  // The hub may call these from any connection's strand (under the state lock): they change the
  // socket's state at once and leave its stream to a task on its own strand.
  void sendText(std::string text) override;
  void shed(const char* why) override;
  void close(std::uint16_t code) override;
  void drop() override;
  void freeze() override;

 private:
  // Runs `task(*this)` on the strand, under the state lock.
  template <class Task>
  void onStrand(Task task);
  void closeNow(std::uint16_t code);
  void dropNow();
  void handshake(const boost::beast::http::request<boost::beast::http::string_body>& request);
  void readSome();
  // What the last read completed, if it ended a message.
  std::optional<SignalingHub::Incoming> takeMessage(std::size_t n);
  // False when the socket reads no more.
  bool onRead(const boost::beast::error_code& ec, std::optional<SignalingHub::Incoming> message);
  void startWrite();
  bool takeNext();
  void writeTaken();
  void finish(const std::string& why);
  void leaveHub();

  ServerContext& server_;
  Strand strand_;
  boost::beast::websocket::stream<Stream> ws_;
  boost::asio::steady_timer holdTimer_;
  boost::beast::flat_buffer buffer_;
  std::size_t messageBytes_ = 0;
  // Frames not yet begun; the one being written sits apart.
  std::deque<std::string> queue_;
  std::string writingFrame_;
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
