// One WebSocket connection, made by HttpSession::webSocketTask. It is driven from the main thread;
// the connection itself lives on the network thread and every completion is posted to the
// MainQueue the task was made for. After cancel() no further completion is delivered.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TovrandKit/Cloud/HttpSession.h"

namespace ombrel {

struct WebSocketMessage {
  enum class Kind { text, data };
  Kind kind = Kind::text;
  std::string bytes;
  bool operator==(const WebSocketMessage&) const = default;
};

class WebSocketTask {
 public:
  using ReceiveCompletion = std::function<void(std::expected<WebSocketMessage, TransportError>)>;
  // Empty optional: success.
  using Completion = std::function<void(std::optional<TransportError>)>;

  struct Impl;
  explicit WebSocketTask(std::shared_ptr<Impl> impl);
  ~WebSocketTask();
  WebSocketTask(const WebSocketTask&) = delete;
  WebSocketTask& operator=(const WebSocketTask&) = delete;

  // Starts the connection and the opening handshake.
  void resume();
  // The next message in arrival order. The socket is read only while a receive waits, so what
  // the peer sends meanwhile (pongs and its close frame included) waits in the network's buffers.
  // A failure ends the connection: every later receive fails too.
  void receive(ReceiveCompletion completion);
  void send(std::string text, Completion completion);
  void sendData(std::string bytes, Completion completion);
  // The completion runs when the answering pong is read (while a receive waits), or with the
  // error that ended the socket.
  void sendPing(Completion onPong);
  // Sends a close frame with `code` (when open) and ends the connection.
  void cancel(std::uint16_t code, std::string reason = {});

  // The close code the peer sent, once its close frame has arrived.
  [[nodiscard]] std::optional<std::uint16_t> closeCode() const;
  // The HTTP status of the handshake's response (101 once open); none when no response came.
  [[nodiscard]] std::optional<int> httpStatus() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrel
