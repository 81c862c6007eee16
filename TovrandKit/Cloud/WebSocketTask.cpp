/*
 * Runs one WebSocket over TCP or TLS on the network thread and hands results back through a
 * MainPoster. The operations of WebSocketTask post calls to its Impl, so they take effect in the
 * order made and the Impl's state needs no lock. SocketImpl goes from idle through connecting to
 * open, then by way of closing or directly to ended; receives, sends and pings made early wait in
 * queues that opened() starts. Its failures lead to end(), which fails everything still queued
 * with one error. Pending handlers hold a shared pointer, so the Impl can outlive its task until
 * they have run.
 */
#include "TovrandKit/Cloud/WebSocketTask.h"

#include <atomic>
#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "TovrandKit/Cloud/Linux/Transport.h"
#include "TovrandKit/Cloud/NetworkThread.h"
#include "TovrandKit/Runtime/MainPoster.h"

namespace ombrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Everything below runs on the network thread, except the two atomics and the poster.
struct WebSocketTask::Impl {
  virtual ~Impl() = default;
  virtual void resume() = 0;
  virtual void receive(ReceiveCompletion completion) = 0;
  virtual void send(std::string bytes, bool text, Completion completion) = 0;
  virtual void ping(Completion onPong) = 0;
  virtual void cancel(std::uint16_t code, std::string reason) = 0;

  std::shared_ptr<MainPoster> poster;
  // -1 stands for no value yet. Written on the network thread and read by the task's getters on
  // another, hence atomic.
  std::atomic<int> closeCode{-1};
  std::atomic<int> httpStatus{-1};
};

namespace {

// Upper limit for one read, and so for how far a message can overshoot maxMessageBytes before
// onRead notices.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kCloseTimeout = std::chrono::seconds(2);

using Transport::PlainStream;
using Transport::TlsStream;

template <class Stream>
class SocketImpl final : public WebSocketTask::Impl,
                         public std::enable_shared_from_this<SocketImpl<Stream>> {
 public:
  using ReceiveCompletion = WebSocketTask::ReceiveCompletion;
  using Completion = WebSocketTask::Completion;

  SocketImpl(asio::io_context& io, std::shared_ptr<HttpSession::Tls> tls,
             Transport::Endpoint endpoint, WebSocketRequest request)
      : tls_(std::move(tls)),
        ws_(makeStream(io)),
        resolver_(io),
        timer_(io),
        endpoint_(std::move(endpoint)),
        request_(std::move(request)) {}

  void resume() override {
    if (phase_ != Phase::idle) return;
    phase_ = Phase::connecting;
    auto self = this->shared_from_this();
    timer_.expires_after(request_.handshakeTimeout);
    timer_.async_wait([self](beast::error_code ec) {
      // The wait may have finished just before it was cancelled, with ec still clear, so the phase
      // is checked as well.
      if (ec || self->phase_ != Phase::connecting) return;
      // Cancelling the resolver and closing the stream make the step in progress fail; its handler
      // calls fail(), where timedOut_ turns that error into the timeout message.
      self->timedOut_ = true;
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
    Transport::connect(ws_.next_layer(), resolver_, endpoint_,
                       [self](const Transport::ConnectOutcome& connected) {
                         if (!connected) {
                           return self->fail(connected.error().stage, connected.error().error);
                         }
                         self->handshake();
                       });
  }

  void receive(ReceiveCompletion completion) override {
    // end() has already emptied the queues and will not do so again, so a late call must be
    // answered here or its completion would never run.
    if (error_) {
      deliver([completion = std::move(completion), error = *error_] {
        completion(std::unexpected(error));
      });
      return;
    }
    receivers_.push_back(std::move(completion));
    readIfWanted();
  }

  void send(std::string bytes, bool text, Completion completion) override {
    if (error_) {
      deliver([completion = std::move(completion), error = *error_] { completion(error); });
      return;
    }
    outbox_.push_back(Outgoing{std::move(bytes), text, std::move(completion)});
    if (phase_ == Phase::open) writeNext();
  }

  void ping(Completion onPong) override {
    if (error_) {
      deliver([onPong = std::move(onPong), error = *error_] { onPong(error); });
      return;
    }
    // The waiter is queued even before the ping goes out, so that a pong finds it and end() can
    // fail it.
    pongWaiters_.push_back(std::move(onPong));
    ++pingsToSend_;
    if (phase_ == Phase::open) pingNext();
  }

  void cancel(std::uint16_t code, std::string reason) override {
    switch (phase_) {
      case Phase::idle:
      case Phase::connecting:
        end(TransportError{"cancelled"});
        break;
      case Phase::open: {
        // Set first, so that no new read, write or ping is started from the queues during the
        // close.
        phase_ = Phase::closing;
        auto self = this->shared_from_this();
        // A peer that never answers the close frame would hold the connection open; after two
        // seconds the timer ends it. Whichever of timer and async_close comes second finds the
        // phase ended and changes nothing.
        timer_.expires_after(kCloseTimeout);
        timer_.async_wait([self](beast::error_code ec) {
          if (!ec) self->end(TransportError{"cancelled"});
        });
        websocket::close_reason why(code);
        why.reason = std::move(reason);
        ws_.async_close(why, [self](beast::error_code) { self->end(TransportError{"cancelled"}); });
        break;
      }
      case Phase::closing:
      case Phase::ended:
        break;
    }
  }

 private:
  enum class Phase { idle, connecting, open, closing, ended };
  struct Outgoing {
    std::string bytes;
    bool text;
    Completion completion;
  };

  websocket::stream<Stream> makeStream(asio::io_context& io) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return websocket::stream<Stream>(io, tls_->context);
    } else {
      return websocket::stream<Stream>(io);
    }
  }

  void deliver(std::function<void()> task) { poster->post(std::move(task)); }

  void handshake() {
    ws_.set_option(websocket::stream_base::decorator(
        [headers = request_.headers](websocket::request_type& req) {
          // Set before the request's own headers, so that one of the same name replaces it.
          req.set(beast::http::field::user_agent, "Ombrel");
          for (auto& [name, value] : headers) req.set(name, value);
        }));
    // Oversized messages are dropped by the read loop, not by failing the connection.
    ws_.read_message_max(0);
    auto self = this->shared_from_this();
    ws_.async_handshake(
        response_, endpoint_.hostField, endpoint_.target, [self](beast::error_code ec) {
          if (ec) {
            // A server that refuses the upgrade still answers with a status such as 401. It is
            // stored before fail() posts the errors, so a completion can read it through
            // httpStatus().
            if (self->response_.result_int() != 0) {
              self->httpStatus.store(static_cast<int>(self->response_.result_int()));
            }
            return self->fail("WebSocket handshake", ec);
          }
          self->opened();
        });
  }

  void opened() {
    // cancel() may have ended the connection while the handshake's handler was waiting to run.
    if (phase_ != Phase::connecting) return;
    phase_ = Phase::open;
    httpStatus.store(101);
    timer_.cancel();
    // Pongs are seen only while a read is in progress, that is while a receive waits.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Pings carry no payload, so pongs are matched by order, oldest waiter first; a pong nobody
      // waits for is ignored. The callback is owned by ws_ and therefore captures plain this: a
      // shared pointer would form a cycle that keeps the object alive.
      if (kind != websocket::frame_type::pong || pongWaiters_.empty()) return;
      auto waiter = std::move(pongWaiters_.front());
      pongWaiters_.pop_front();
      deliver([waiter = std::move(waiter)] { waiter(std::nullopt); });
    });
    // Starts what was queued while connecting; each call returns at once when its queue is empty.
    readIfWanted();
    writeNext();
    pingNext();
  }

  // Reads only while a receive waits: what the peer sends beyond that stays in the kernel's
  // buffers and holds the peer back, instead of piling up here faster than it is taken.
  void readIfWanted() {
    // One read at a time, as Beast forbids two at once; onRead calls back here for the receivers
    // that remain.
    if (reading_ || receivers_.empty() || phase_ != Phase::open) return;
    reading_ = true;
    auto self = this->shared_from_this();
    ws_.async_read_some(buffer_, kReadChunk,
                        [self](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(const beast::error_code& ec) {
    reading_ = false;
    if (ec) {
      if (ec == websocket::error::closed) {
        // Stored before end() posts the errors, so a failed receive can already look up the close
        // code.
        closeCode.store(static_cast<int>(ws_.reason().code));
        return end(TransportError{"The connection was closed by the server."});
      }
      return fail("receive", ec);
    }
    // With a limit of 100000 bytes, a first chunk of 65536 passes; a second full one makes 131072,
    // so the data is dropped and oversize_ set. The rest of the message is read and thrown away
    // too, and the waiting receiver gets the next message instead.
    if (buffer_.size() > request_.maxMessageBytes) {
      oversize_ = true;
      buffer_.clear();
    }
    if (ws_.is_message_done()) {
      // receivers_ can be empty here: end() may have run while this read was finishing.
      if (!oversize_ && !receivers_.empty()) {
        WebSocketMessage message{
            ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::data,
            beast::buffers_to_string(buffer_.data())};
        auto receiver = std::move(receivers_.front());
        receivers_.pop_front();
        deliver([receiver = std::move(receiver), message = std::move(message)]() mutable {
          receiver(std::move(message));
        });
      }
      buffer_.clear();
      oversize_ = false;
    }
    readIfWanted();
  }

  void writeNext() {
    if (writing_ || outbox_.empty() || phase_ != Phase::open) return;
    // One write at a time, so messages go out in the order of send(). The deque keeps its front in
    // place while others are pushed behind it, which the buffer passed to async_write relies on.
    writing_ = true;
    ws_.text(outbox_.front().text);
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(outbox_.front().bytes), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->outbox_.empty()) return;  // failed by end() meanwhile
      auto done = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      if (ec) {
        TransportError error{Transport::describe("send", ec)};
        // Already taken off outbox_, this completion is out of end()'s reach and has to be failed
        // here.
        self->deliver([completion = std::move(done.completion), error] { completion(error); });
        return self->end(error);
      }
      self->deliver([completion = std::move(done.completion)] { completion(std::nullopt); });
      self->writeNext();
    });
  }

  void pingNext() {
    // Pings asked for but not yet sent are only counted: two made while connecting leave
    // pingsToSend_ at 2, opened() sends one, and its handler sends the other.
    if (pinging_ || pingsToSend_ == 0 || phase_ != Phase::open) return;
    pinging_ = true;
    --pingsToSend_;
    auto self = this->shared_from_this();
    ws_.async_ping({}, [self](beast::error_code ec) {
      self->pinging_ = false;
      if (ec) return self->fail("ping", ec);
      self->pingNext();
    });
  }

  void fail(std::string_view stage, const beast::error_code& ec) {
    if (timedOut_) return end(TransportError{"The request timed out."});
    end(TransportError{Transport::describe(stage, ec)});
  }

  void end(TransportError error) {
    // The first error wins. Closing the socket makes pending operations fail, and their handlers
    // can come back here.
    if (phase_ == Phase::ended) return;
    phase_ = Phase::ended;
    error_ = error;
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    // Pending reads and writes then complete with an error and release their hold on this object.
    beast::get_lowest_layer(ws_).socket().close(ignored);
    for (auto& receiver : receivers_) {
      deliver([receiver = std::move(receiver), error] { receiver(std::unexpected(error)); });
    }
    receivers_.clear();
    for (auto& outgoing : outbox_) {
      deliver([completion = std::move(outgoing.completion), error] { completion(error); });
    }
    outbox_.clear();
    for (auto& waiter : pongWaiters_) {
      deliver([waiter = std::move(waiter), error] { waiter(error); });
    }
    pongWaiters_.clear();
  }

  // Declared before ws_, since makeStream uses it while ws_ is built; members are destroyed in
  // reverse, so the context also outlasts the stream.
  std::shared_ptr<HttpSession::Tls> tls_;
  websocket::stream<Stream> ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  Transport::Endpoint endpoint_;
  WebSocketRequest request_;
  websocket::response_type response_;
  Phase phase_ = Phase::idle;
  bool timedOut_ = false;
  std::optional<TransportError> error_;
  beast::flat_buffer buffer_;
  bool oversize_ = false;
  bool reading_ = false;
  std::deque<ReceiveCompletion> receivers_;
  std::deque<Outgoing> outbox_;
  bool writing_ = false;
  std::deque<Completion> pongWaiters_;
  int pingsToSend_ = 0;
  bool pinging_ = false;
};

// A task whose URL could not be used: it fails every operation once resumed.
class FailedImpl final : public WebSocketTask::Impl {
 public:
  using ReceiveCompletion = WebSocketTask::ReceiveCompletion;
  using Completion = WebSocketTask::Completion;
  explicit FailedImpl(TransportError error) : error_(std::move(error)) {}
  void resume() override {}
  void receive(ReceiveCompletion completion) override {
    // Goes through the poster as in SocketImpl, so the error reaches the caller's queue and is
    // held back after cancel().
    poster->post([completion = std::move(completion), error = error_] {
      completion(std::unexpected(error));
    });
  }
  void send(std::string, bool, Completion completion) override {
    poster->post([completion = std::move(completion), error = error_] { completion(error); });
  }
  void ping(Completion onPong) override {
    poster->post([onPong = std::move(onPong), error = error_] { onPong(error); });
  }
  void cancel(std::uint16_t, std::string) override {}

 private:
  TransportError error_;
};

}  // namespace

std::shared_ptr<WebSocketTask> HttpSession::webSocketTask(WebSocketRequest request,
                                                          MainQueue& queue) {
  std::shared_ptr<WebSocketTask::Impl> impl;
  auto endpoint = Transport::splitURL(request.url, true);
  auto& io = NetworkThread::shared().context();
  if (!endpoint) {
    impl = std::make_shared<FailedImpl>(endpoint.error());
  } else if (endpoint->tls) {
    impl =
        std::make_shared<SocketImpl<TlsStream>>(io, tls_, std::move(*endpoint), std::move(request));
  } else {
    impl = std::make_shared<SocketImpl<PlainStream>>(io, tls_, std::move(*endpoint),
                                                     std::move(request));
  }
  impl->poster = std::make_shared<MainPoster>(queue);
  return std::make_shared<WebSocketTask>(std::move(impl));
}

WebSocketTask::WebSocketTask(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketTask::~WebSocketTask() {
  // 1001 is the protocol's code for going away. The posted call holds the Impl, so the close
  // handshake can finish after the task is gone.
  cancel(1001);
}

void WebSocketTask::resume() {
  NetworkThread::shared().post([impl = impl_] { impl->resume(); });
}

void WebSocketTask::receive(ReceiveCompletion completion) {
  NetworkThread::shared().post([impl = impl_, completion = std::move(completion)]() mutable {
    impl->receive(std::move(completion));
  });
}

void WebSocketTask::send(std::string text, Completion completion) {
  NetworkThread::shared().post(
      [impl = impl_, text = std::move(text), completion = std::move(completion)]() mutable {
        impl->send(std::move(text), true, std::move(completion));
      });
}

void WebSocketTask::sendData(std::string bytes, Completion completion) {
  NetworkThread::shared().post(
      [impl = impl_, bytes = std::move(bytes), completion = std::move(completion)]() mutable {
        impl->send(std::move(bytes), false, std::move(completion));
      });
}

void WebSocketTask::sendPing(Completion onPong) {
  NetworkThread::shared().post(
      [impl = impl_, onPong = std::move(onPong)]() mutable { impl->ping(std::move(onPong)); });
}

void WebSocketTask::cancel(std::uint16_t code, std::string reason) {
  // Done at once on the calling thread, not in the posted call, so that completions of work still
  // running on the network thread stay undelivered.
  impl_->poster->disable();
  NetworkThread::shared().post([impl = impl_, code, reason = std::move(reason)]() mutable {
    impl->cancel(code, std::move(reason));
  });
}

std::optional<std::uint16_t> WebSocketTask::closeCode() const {
  int code = impl_->closeCode.load();
  if (code < 0) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

std::optional<int> WebSocketTask::httpStatus() const {
  int status = impl_->httpStatus.load();
  if (status < 0) return std::nullopt;
  return status;
}

}  // namespace ombrel
