#include "TovrandCloud/SocketConnection.h"

#include <boost/asio/post.hpp>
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
SocketConnection<Stream>::SocketConnection(ServerContext& server, Strand strand, Stream&& stream,
                                           TokenOwner owner, ConnectionLimits::Slot slot)
    : SignalingConnection(owner.accountId, owner.deviceId),
      server_(server),
      strand_(std::move(strand)),
      ws_(std::move(stream)),
      holdTimer_(ws_.get_executor()),
      slot_(std::move(slot)) {}

template <class Stream>
template <class Task>
void SocketConnection<Stream>::onStrand(Task task) {
  asio::post(strand_, [self = this->shared_from_this(), task = std::move(task)]() mutable {
    StateLock lock(self->server_.mutex);
    task(*self);
  });
}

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
      StateLock lock(self->server_.mutex);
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
  auto front = writing_ ? writingFrame_.size() : queue_.front().size();
  if (queuedBytes_ - front > server_.options.maxSocketQueueBytes) return shed("not reading");
  if (server_.budget.over()) server_.enforceBudget();
  if (shedding_) return;
  // The caller may be on another connection's strand. What it queues meanwhile for this socket
  // goes out behind, in order.
  startWrite();
}

// The caller may be walking the very list that this socket's end changes: the queue goes now,
// the rest in a task of its own.
template <class Stream>
void SocketConnection<Stream>::shed(const char* why) {
  if (shedding_ || closing_ || ended_) return;
  shedding_ = true;
  log().info("socket " + deviceId() + " " + why + "; closed to try again later");
  // The frame being written stays apart until its write completes.
  while (!queue_.empty()) {
    server_.budget.remove(budgetId_, queue_.back().size());
    queuedBytes_ -= queue_.back().size();
    queue_.pop_back();
  }
  onStrand([](SocketConnection& self) {
    if (self.ended_) return;
    // Gone for the others at once, whether or not its close frame gets through.
    self.leaveHub();
    if (!self.closing_) {
      self.closing_ = true;
      self.closeNow(SignalingHub::kTryAgainLaterCode);
    }
    self.holdTimer_.expires_after(kShedCloseTimeout);
    self.holdTimer_.async_wait([self = self.shared_from_this()](beast::error_code ec) {
      StateLock lock(self->server_.mutex);
      if (ec || self->ended_) return;
      // A peer that reads nothing would leave the kernel holding what it was sent, for
      // minutes: reset rather than close.
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().set_option(asio::socket_base::linger(true, 0),
                                                             ignored);
      self->dropNow();
    });
  });
}

template <class Stream>
void SocketConnection<Stream>::close(std::uint16_t code) {
  if (closing_ || ended_) return;
  // Nothing more is queued from now on; the close frame goes behind what already is.
  closing_ = true;
  onStrand([code](SocketConnection& self) { self.closeNow(code); });
}

template <class Stream>
void SocketConnection<Stream>::closeNow(std::uint16_t code) {
  if (ended_) return;
  log().info("socket " + deviceId() + " closing with " + std::to_string(code));
  if (frozen_ || !open_) return finish("closed");
  auto self = this->shared_from_this();
  ws_.async_close(websocket::close_reason(code), [self](beast::error_code) {
    StateLock lock(self->server_.mutex);
    // The read loop ends when the peer's answer arrives; make sure it does end.
    if (!self->readActive_) self->finish("closed");
  });
}

template <class Stream>
void SocketConnection<Stream>::drop() {
  onStrand([](SocketConnection& self) { self.dropNow(); });
}

template <class Stream>
void SocketConnection<Stream>::dropNow() {
  if (ended_) return;
  log().info("socket " + deviceId() + " dropped without a close frame");
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
  finish("dropped");
}

template <class Stream>
void SocketConnection<Stream>::freeze() {
  log().info("socket " + deviceId() + " frozen");
  frozen_ = true;
  onStrand([](SocketConnection& self) {
    if (self.ended_) return;
    // The pending read returns at once; nothing reads afterwards, so pings go unanswered.
    beast::error_code ignored;
    beast::get_lowest_layer(self.ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
  });
}

template <class Stream>
void SocketConnection<Stream>::handshake(const http::request<http::string_body>& request) {
  auto self = this->shared_from_this();
  ws_.async_accept(request, [self](beast::error_code ec) {
    StateLock lock(self->server_.mutex);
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
    self->readActive_ = true;
    self->readSome();
  });
}

// Outside the state lock: the read, the buffer and the reading of a whole message are the
// connection's alone.
template <class Stream>
void SocketConnection<Stream>::readSome() {
  auto self = this->shared_from_this();
  ws_.async_read_some(buffer_, kReadChunk, [self](beast::error_code ec, std::size_t n) {
    std::optional<SignalingHub::Incoming> message;
    if (!ec) message = self->takeMessage(n);
    bool again = false;
    {
      StateLock lock(self->server_.mutex);
      self->readActive_ = false;
      again = self->onRead(ec, std::move(message));
      self->readActive_ = again;
    }
    if (again) self->readSome();
  });
}

template <class Stream>
std::optional<SignalingHub::Incoming> SocketConnection<Stream>::takeMessage(std::size_t n) {
  messageBytes_ += n;
  // Past the limit only its size still counts.
  if (buffer_.size() > SignalingHub::kMaxFrameBytes) buffer_.clear();
  if (!ws_.is_message_done()) return std::nullopt;
  auto size = messageBytes_;
  messageBytes_ = 0;
  std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  auto message = SignalingHub::read(deviceId(), text, size);
  buffer_.clear();
  return message;
}

template <class Stream>
bool SocketConnection<Stream>::onRead(const beast::error_code& ec,
                                      std::optional<SignalingHub::Incoming> message) {
  if (frozen_ && !ended_) return false;  // stays open and silent until replaced or removed
  if (ec) {
    if (ec == websocket::error::closed) {
      finish("closed by peer with " + std::to_string(ws_.reason().code));
    } else {
      finish(ec.message());
    }
    return false;
  }
  // A socket on its way out speaks for nobody.
  if (message && attached_ && !shedding_) server_.hub.receive(*this, std::move(*message));
  return !ended_;
}

// Under the state lock, from any strand: the write itself is posted to this socket's own.
template <class Stream>
void SocketConnection<Stream>::startWrite() {
  if (!takeNext()) return;
  asio::post(strand_, [self = this->shared_from_this()] { self->writeTaken(); });
}

// Under the state lock: moves the next frame apart, where nothing but its write completion
// touches it, so that the write runs outside the lock.
template <class Stream>
bool SocketConnection<Stream>::takeNext() {
  if (writing_ || queue_.empty() || ended_) return false;
  writing_ = true;
  writingFrame_ = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

template <class Stream>
void SocketConnection<Stream>::writeTaken() {
  ws_.text(true);
  auto self = this->shared_from_this();
  ws_.async_write(asio::buffer(writingFrame_), [self](beast::error_code ec, std::size_t) {
    bool more = false;
    {
      StateLock lock(self->server_.mutex);
      self->writing_ = false;
      if (self->ended_) return;
      self->queuedBytes_ -= self->writingFrame_.size();
      self->server_.budget.remove(self->budgetId_, self->writingFrame_.size());
      if (ec) return self->finish("send failed: " + ec.message());
      more = self->takeNext();
    }
    if (more) self->writeTaken();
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
