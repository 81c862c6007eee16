/*
 * Drives one connection as a chain of asynchronous steps: an optional TLS handshake, the headers,
 * the rest of the body, dispatch, then the answer. After a keep-alive answer is written the chain
 * starts again with the next headers; otherwise the socket is closed. Each stream or timer handler
 * holds a shared pointer to the connection and takes the server's state lock before touching it.
 * parser_ and response_ are members because the pending reads and writes refer to them. An
 * admitted WebSocket upgrade leaves the chain and takes the stream and the connection slot with
 * it.
 */
#include "TovrandCloud/HttpConnection.h"

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "TovrandCloud/SocketConnection.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// For a body, and for writing an answer, once the headers are in.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

// Only the path: queries are kept out of the log.
std::string pathOf(std::string_view target) {
  // Without a "?" find returns npos, and substr then keeps the whole target.
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

// timer_ takes its executor from the member stream_, which is declared earlier and so is already
// built. The parameter of similar name has been moved from by then.
template <class Stream>
HttpConnection<Stream>::HttpConnection(ServerContext& server, Strand strand, Stream&& stream,
                                       bool loopback, ConnectionLimits::Slot slot)
    : server_(server),
      strand_(std::move(strand)),
      stream_(std::move(stream)),
      timer_(stream_.get_executor()),
      loopback_(loopback),
      slot_(std::move(slot)) {}

template <class Stream>
void HttpConnection<Stream>::start() {
  // Needs the object to be owned by a shared_ptr already; shared_from_this throws otherwise.
  auto self = this->shared_from_this();
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream_).expires_after(headerTimeout());
    stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
      StateLock lock(self->server_.mutex);
      // No answer can be sent without a session. No new operation is started, so this handler's
      // reference is simply let go.
      if (ec) return;
      self->read();
    });
  } else {
    read();
  }
}

template <class Stream>
void HttpConnection<Stream>::read() {
  // A parser serves a single message, so each request gets a new one. buffer_ is kept, since it
  // may already hold the first bytes of the next request.
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  parser_->body_limit(server_.options.testControl ? CloudApi::kMaxTestBodyBytes
                                                  : CloudApi::kMaxBodyBytes);
  // An idle keep-alive connection waits for its next headers under the same short limit.
  beast::get_lowest_layer(stream_).expires_after(headerTimeout());
  auto self = this->shared_from_this();
  http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
    StateLock lock(self->server_.mutex);
    self->onHeader(ec);
  });
}

template <class Stream>
void HttpConnection<Stream>::onHeader(const beast::error_code& ec) {
  // A request without a body is complete once its headers are in, so a second read is not needed.
  // Errors also go to onRequest, which decides between an answer and a close.
  if (ec || parser_->is_done()) return onRequest(ec);
  beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
  auto self = this->shared_from_this();
  http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
    StateLock lock(self->server_.mutex);
    self->onRequest(ec);
  });
}

template <class Stream>
std::chrono::seconds HttpConnection<Stream>::headerTimeout() const {
  return std::chrono::seconds(server_.options.headerTimeoutSeconds);
}

template <class Stream>
void HttpConnection<Stream>::onRequest(const beast::error_code& ec) {
  // The headers were parsed before the limit was hit, so method and target can still be logged.
  // The rest of the body stays unread and would be taken for the next request, hence keepAlive is
  // false. The version is given as 11, HTTP/1.1, because no request has been released from the
  // parser.
  if (ec == http::error::body_limit) {
    auto& header = parser_->get();
    log().info(std::string(header.method_string()) + " " + pathOf(header.target()) +
               " 413 body too large");
    return respond(413, JsonCoding::dump(Json{{"error", "too_large"}}), 11, false, {}, {});
  }
  // Other read errors, among them a timeout or the peer closing an idle connection, end it without
  // an answer.
  if (ec) return close();
  // Set once the request is fully read, so the logged time leaves out a slow upload.
  started_ = std::chrono::steady_clock::now();
  auto request = parser_->release();
  // Target and authorization are copied out because the request, or its body, is moved away
  // further down.
  std::string target(request.target());
  std::string authorization(request[http::field::authorization]);
  if (websocket::is_upgrade(request) && CloudApi::isSocketPath(target)) {
    bool tokenInProtocol = false;
    // Browsers cannot set an Authorization header on a WebSocket, so the token may come in the
    // subprotocol list instead. A header that is present wins, and the list is then not looked at.
    if (authorization.empty()) {
      if (auto token =
              CloudApi::socketProtocolBearer(request[http::field::sec_websocket_protocol])) {
        authorization = "Bearer " + *token;
        tokenInProtocol = true;
      }
    }
    auto admission = server_.api.admitSocket(target, authorization);
    if (admission.status == 101) {
      log().info("GET /v1/ws 101 device " + admission.owner.deviceId);
      // From here the stream and the slot belong to the socket connection. This object must return
      // at once and start nothing more on stream_, which has been moved from.
      std::make_shared<SocketConnection<Stream>>(server_, strand_, std::move(stream_),
                                                 std::move(admission.owner), std::move(slot_))
          ->accept(std::move(request), admission.delay, tokenInProtocol);
      return;
    }
    log().info("GET /v1/ws " + std::to_string(admission.status) + " refused");
    return respond(admission.status, JsonCoding::dump(Json{{"error", admission.error}}),
                   request.version(), false, {}, {});
  }
  // The whole target is compared, so "/healthz?x=1" does not match and goes to the API like any
  // other request.
  if (request.method() == http::verb::get && target == "/healthz") {
    // Asked every few seconds by the proxy in front: kept out of the log.
    Json health{{"status", "ok"}};
    if (server_.bus) {
      health["node"] = server_.hub.nodeId();
      health["bus"] = server_.bus->connected() ? "connected" : "disconnected";
    }
    return respond(200, JsonCoding::dump(health), request.version(), request.keep_alive(), {}, {});
  }
  ApiRequest api{std::string(request.method_string()),
                 target,
                 authorization,
                 std::move(request.body()),
                 loopback_,
                 std::string(request[http::field::host]),
                 std::string(request[http::field::content_type])};
  // A sign-in may wait for an issuer's keys; nothing is read from the stream meanwhile.
  server_.api.handle(api, [self = this->shared_from_this(), method = api.method,
                           path = pathOf(target), version = request.version(),
                           keepAlive = request.keep_alive()](ApiResponse response) {
    // Measured before any delay is applied, so a held answer shows its hold as a separate figure
    // in the log line.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - self->started_);
    log().info(
        method + " " + path + " " + std::to_string(response.status) + " " +
        std::to_string(elapsed.count()) + "ms" +
        (response.delay.count() ? " held " + std::to_string(response.delay.count()) + "ms" : ""));
    // An answer that waited for an issuer's keys comes from another strand.
    if (self->strand_.running_in_this_thread()) {
      // Already on this connection's strand, so the answer can start without another trip through
      // the queue.
      return self->respond(response.status, std::move(response.body), version, keepAlive,
                           response.delay, response.headers);
    }
    // Stream operations must run on the connection's own strand. The posted handler takes the
    // state lock itself, and it is mutable so that the body can be moved out of the captured
    // response.
    asio::post(self->strand_, [self, response = std::move(response), version, keepAlive]() mutable {
      StateLock lock(self->server_.mutex);
      self->respond(response.status, std::move(response.body), version, keepAlive, response.delay,
                    response.headers);
    });
  });
}

template <class Stream>
void HttpConnection<Stream>::respond(
    int status, std::string body, unsigned version, bool keepAlive, std::chrono::milliseconds delay,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  response_.emplace(static_cast<http::status>(status), version);
  response_->set(http::field::server, "ombrel-cloud");
  if (!body.empty()) response_->set(http::field::content_type, "application/json");
  // set replaces a field of the same name, so a header from the API overrides the defaults above.
  for (const auto& [name, value] : headers) response_->set(name, value);
  response_->body() = std::move(body);
  response_->keep_alive(keepAlive);
  // Derives Content-Length from the body, so it has to come after the body is in place.
  response_->prepare_payload();
  auto self = this->shared_from_this();
  if (delay.count() > 0) {
    // The stream's deadline is lifted while the answer is held back; write() sets a fresh one when
    // the delay is over.
    beast::get_lowest_layer(stream_).expires_never();
    timer_.expires_after(delay);
    timer_.async_wait([self](beast::error_code) {
      StateLock lock(self->server_.mutex);
      self->write();
    });
    return;
  }
  write();
}

template <class Stream>
void HttpConnection<Stream>::write() {
  beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
  auto self = this->shared_from_this();
  // The message is written from response_, which must stay untouched until this handler runs. Only
  // then may read() start on the next request.
  http::async_write(stream_, *response_, [self](beast::error_code ec, std::size_t) {
    StateLock lock(self->server_.mutex);
    if (ec) return self->close();
    if (self->response_->keep_alive()) return self->read();
    self->close();
  });
}

template <class Stream>
void HttpConnection<Stream>::close() {
  beast::error_code ignored;
  // Errors are ignored because the peer may already have gone, and the socket is closed either
  // way.
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
  beast::get_lowest_layer(stream_).socket().close(ignored);
}

// The member definitions live in this file, so the two stream types are instantiated here to match
// the extern declarations in the header.
template class HttpConnection<PlainStream>;
template class HttpConnection<TlsStream>;

}  // namespace ombrel::cloud
