// The HTTP client session: single requests with a method, headers, a body and a timeout, and the
// WebSocket tasks built on it. Transfers run on the network thread (Boost.Beast over Asio, TLS
// through OpenSSL with the system's certificate store, honouring SSL_CERT_FILE, and host-name
// checks); completions are posted to the caller's MainQueue through a MainPoster. One session may
// be shared by any number of components; it holds no per-request state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TovrandKit/Cloud/NetworkThread.h"
#include "TovrandKit/Runtime/MainPoster.h"
#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

class WebSocketTask;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderFields headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // A longer response body fails the transfer.
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

struct HttpResponse {
  int status = 0;
  HeaderFields headers;
  std::string body;
};

// A transfer that produced no response: the text is for people and holds no request data.
struct TransportError {
  std::string message;
  bool operator==(const TransportError&) const = default;
};

using HttpResult = std::expected<HttpResponse, TransportError>;

struct WebSocketRequest {
  std::string url;  // ws:// or wss:// (http and https are taken as their socket schemes)
  HeaderFields headers;
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(60);
  // Larger incoming messages are read to their end and dropped without a report.
  std::size_t maxMessageBytes = 1024 * 1024;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The process-wide session with default configuration.
  static std::shared_ptr<HttpSession> shared();
  // A session of its own; its TLS settings are read from the environment now.
  static std::shared_ptr<HttpSession> create();

  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // The completion runs on the network thread.
  void perform(HttpRequest request, std::function<void(HttpResult)> completion);
  // The completion is posted through `poster`: nothing arrives once the caller has disabled it.
  void perform(HttpRequest request, std::shared_ptr<MainPoster> poster,
               std::function<void(HttpResult)> completion);

  // Created suspended: nothing happens before resume().
  [[nodiscard]] std::shared_ptr<WebSocketTask> webSocketTask(WebSocketRequest request,
                                                             MainQueue& queue);

  struct Tls;

 private:
  HttpSession();
  std::shared_ptr<Tls> tls_;
};

}  // namespace ombrel
