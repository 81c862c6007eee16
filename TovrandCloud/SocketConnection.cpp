#include "TovrandCloud/SocketConnection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunk = 64 * 1024;
// A socket closed for being too far behind gets this long for its close frame.
constexpr auto kShedCloseTimeout = std::chrono::seconds(5);

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

}  // namespace

template <class Stream>
SocketConnection<Stream>::SocketConnection(ServerContext& server, Stream&& stream, TokenOwner owner,
                                           ConnectionLimits::Slot slot)
    : SignalingConnection(owner.accountId, owner.deviceId),
      server_(server),
      ws_(std::move(stream)),
      holdTimer_(ws_.get_executor()),
      slot_(std::move(slot)) {}

template <class Stream>
void SocketConnection<Stream>::accept(http::request<http::string_body> request,
                                      std::chrono::milliseconds hold, bool tokenInProtocol) {
  beast::get_lowest_layer(ws_).expires_never();
  if (tokenInProtocol) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, CloudApi::kSocketProtocol);
    }));
  }
  websocket::stream_base::timeout timeouts{
      std::chrono::seconds(30), std::chrono::seconds(server_.options.idleTimeoutSeconds), true};
  ws_.set_option(timeouts);
  ws_.read_message_max(0);
  if (hold.count() > 0) {
    auto self = this->shared_from_this();
    holdTimer_.expires_after(hold);
    holdTimer_.async_wait([self, request = std::move(request)](beast::error_code ec) mutable {
      if (!ec) self->handshake(std::move(request));
    });
    return;
  }
  handshake(std::move(request));
}

template <class Stream>
void SocketConnection<Stream>::sendText(std::string text) {
  if (!open_ || shedding_ || closing_ || ended_) return;
  queuedBytes_ += text.size();
  server_.budget.add(budgetId_, text.size());
  queue_.push_back(std::move(text));
  // The front frame is on its way (or about to be); what waits behind it is the measure.
  if (queuedBytes_ - queue_.front().size() > server_.options.maxSocketQueueBytes) {
    return shed("not reading");
  }
  if (server_.budget.over()) server_.enforceBudget();
  if (!shedding_) writeNext();
}

template <class Stream>
void SocketConnection<Stream>::shed(const char* why) {
  if (shedding_ || closing_ || ended_) return;
  shedding_ = true;
  log().info("socket " + deviceId() + " " + why + "; closed to try again later");
  // The frame being written must stay until its write completes.
  while (queue_.size() > (writing_ ? 1 : 0)) {
    server_.budget.remove(budgetId_, queue_.back().size());
    queuedBytes_ -= queue_.back().size();
    queue_.pop_back();
  }
  asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
    if (self->ended_) return;
    // Gone for the others at once, whether or not its close frame gets through.
    self->leaveHub();
    self->close(SignalingHub::kTryAgainLaterCode);
    self->holdTimer_.expires_after(kShedCloseTimeout);
    self->holdTimer_.async_wait([self](beast::error_code ec) {
      if (ec || self->ended_) return;
      // A peer that reads nothing would leave the kernel holding what it was sent, for
      // minutes: reset rather than close.
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(asio::socket_base::linger(true, 0),
                                                             ignored);
      self->drop();
    });
  });
}

template <class Stream>
void SocketConnection<Stream>::close(std::uint16_t code) {
  if (closing_ || ended_) return;
  closing_ = true;
  log().info("socket " + deviceId() + " closing with " + std::to_string(code));
  if (frozen_ || !open_) return finish("closed");
  auto self = this->shared_from_this();
  ws_.async_close(websocket::close_reason(code), [self](beast::error_code) {
    // The read loop ends when the peer's answer arrives; make sure it does end.
    if (!self->readActive_) self->finish("closed");
  });
}

template <class Stream>
void SocketConnection<Stream>::drop() {
  log().info("socket " + deviceId() + " dropped without a close frame");
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  finish("dropped");
}

template <class Stream>
void SocketConnection<Stream>::freeze() {
  log().info("socket " + deviceId() + " frozen");
  frozen_ = true;
  // The pending read returns at once; nothing reads afterwards, so pings go unanswered.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
}

template <class Stream>
void SocketConnection<Stream>::handshake(const http::request<http::string_body>& request) {
  auto self = this->shared_from_this();
  ws_.async_accept(request, [self](beast::error_code ec) {
    if (ec) {
      log().info("socket " + self->deviceId() + " handshake failed: " + ec.message());
      return;
    }
    self->open_ = true;
    // Other requests ran while the handshake did; the device may be gone by now.
    if (auto code = self->server_.api.recheckSocket({self->accountId(), self->deviceId()})) {
      if (*code == SignalingHub::kRevokedCode) {
        log().info("socket " + self->deviceId() + " removed during its handshake");
      }
      return self->close(*code);
    }
    // Enrolled first: the snapshot that attaching sends counts too.
    self->budgetId_ = self->server_.budget.enroll();
    self->server_.queued[self->budgetId_] = self;
    self->attached_ = true;
    if (!self->server_.hub.attach(self)) {
      self->attached_ = false;
      log().info("socket " + self->deviceId() + " refused: its account has all its sockets");
      return self->close(SignalingHub::kTryAgainLaterCode);
    }
    log().info("socket " + self->deviceId() + " open");
    self->readSome();
  });
}

template <class Stream>
void SocketConnection<Stream>::readSome() {
  readActive_ = true;
  auto self = this->shared_from_this();
  ws_.async_read_some(buffer_, kReadChunk, [self](beast::error_code ec, std::size_t n) {
    self->readActive_ = false;
    self->onRead(ec, n);
  });
}

template <class Stream>
void SocketConnection<Stream>::onRead(const beast::error_code& ec, std::size_t n) {
  if (frozen_ && !ended_) return;  // stays open and silent until replaced or removed
  if (ec) {
    if (ec == websocket::error::closed) {
      return finish("closed by peer with " + std::to_string(ws_.reason().code));
    }
    return finish(ec.message());
  }
  messageBytes_ += n;
  if (buffer_.size() > SignalingHub::kMaxFrameBytes) {
    oversize_ = true;
    buffer_.clear();
  }
  if (ws_.is_message_done()) {
    auto size = messageBytes_;
    std::string text = oversize_ ? std::string() : beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    messageBytes_ = 0;
    oversize_ = false;
    // A socket on its way out speaks for nobody.
    if (attached_ && !shedding_) server_.hub.receive(*this, text, size);
  }
  if (!ended_) readSome();
}

template <class Stream>
void SocketConnection<Stream>::writeNext() {
  if (writing_ || queue_.empty() || ended_) return;
  writing_ = true;
  ws_.text(true);
  auto self = this->shared_from_this();
  ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    if (self->queue_.empty()) return;
    self->queuedBytes_ -= self->queue_.front().size();
    self->server_.budget.remove(self->budgetId_, self->queue_.front().size());
    self->queue_.pop_front();
    if (ec) return self->finish("send failed: " + ec.message());
    self->writeNext();
  });
}

template <class Stream>
void SocketConnection<Stream>::finish(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  queue_.clear();
  queuedBytes_ = 0;
  if (budgetId_) {
    server_.budget.leave(budgetId_);
    server_.queued.erase(budgetId_);
    budgetId_ = 0;
  }
  if (attached_) log().info("socket " + deviceId() + " ended: " + why);
  leaveHub();
  holdTimer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

template <class Stream>
void SocketConnection<Stream>::leaveHub() {
  if (!attached_) return;
  attached_ = false;
  server_.hub.detach(*this);
}

template class SocketConnection<PlainStream>;
template class SocketConnection<TlsStream>;

}  // namespace ombrel::cloud
