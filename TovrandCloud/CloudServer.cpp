/*
 * Serves HTTP and WebSocket clients as chains of asynchronous steps on one thread. The Listener
 * gives each accepted socket to an HttpConnection, which reads a request, has CloudApi answer it
 * and reads again while the connection is kept alive. An admitted WebSocket upgrade moves the
 * stream on into a SocketConnection, which joins the SignalingHub after its handshake and passes
 * it messages. Pending callbacks hold a shared_ptr to their connection, which keeps it alive while
 * work is outstanding. The shared state needs no locks because the handlers run one after another
 * inside io.run().
 */
#include "TovrandCloud/CloudServer.h"

#include <sys/socket.h>

#include <cstdio>
#include <deque>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "TovrandCloud/CloudApi.h"
#include "TovrandCloud/SignalingHub.h"
#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Starts afresh for the TLS handshake, for a request read and for a response write. Since the read
// begins right after the previous answer, it also limits how long a kept-alive connection may sit
// idle.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 64 * 1024;
// A reader this far behind is not reading at all; its socket is dropped.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

std::int64_t nowMillis() {
  return unixMillis(WallClock::now());
}

// Only the path: queries are kept out of the log.
std::string pathOf(std::string_view target) {
  // Without a '?' find gives npos and substr keeps the whole target; "/a?b=c" gives "/a".
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

// State that the connections share by reference. Members are built in declaration order, so hub
// has to stay above api, which is constructed with it. The hub's callback captures this, so a
// Server must stay where it was built, and options and store must outlive it.
struct Server {
  Server(const CloudOptions& o, CloudStore& s, SignInKeys keys)
      : options(o),
        store(s),
        hub([this](const std::string& deviceId) { saveLastSeen(deviceId); }),
        api(o, s, hub, nowMillis, std::move(keys)),
        tls(asio::ssl::context::tls_server) {}

  // Called back by the hub, possibly from inside an Asio handler. An exception that escaped there
  // could travel out of io.run() and end the server, so it is logged here instead.
  void saveLastSeen(const std::string& deviceId) {
    try {
      store.setLastSeen(deviceId, nowMillis());
    } catch (const std::exception& e) {
      // A locked or full store loses one time stamp; the socket has ended either way.
      log().error("socket " + deviceId + " last seen not saved: " + e.what());
    }
  }

  const CloudOptions& options;
  CloudStore& store;
  SignalingHub hub;
  CloudApi api;
  asio::ssl::context tls;
};

// One device's WebSocket, from the admitted upgrade to its end. Endings meet in finish(), where
// ended_ makes the work happen once and attached_ decides whether the hub is told. close() goes
// through the closing handshake when it can, drop() cuts the connection at once, and freeze()
// keeps it but stops reading.
template <class Stream>
class SocketConnection final : public SignalingConnection,
                               public std::enable_shared_from_this<SocketConnection<Stream>> {
 public:
  SocketConnection(Server& server, Stream&& stream, TokenOwner owner)
      : SignalingConnection(owner.accountId, owner.deviceId),
        server_(server),
        ws_(std::move(stream)),
        holdTimer_(ws_.get_executor()) {}

  void accept(http::request<http::string_body> request, std::chrono::milliseconds hold,
              bool tokenInProtocol) {
    // The HTTP side left its 30-second deadline on this stream. It must go, because the WebSocket
    // layer runs its own timeouts, set below, and the old deadline would cut a healthy socket.
    beast::get_lowest_layer(ws_).expires_never();
    if (tokenInProtocol) {
      // A browser that offered subprotocols expects one of them to be selected. The answer names
      // the fixed protocol and so does not send the token back.
      ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, CloudApi::kSocketProtocol);
      }));
    }
    // The 30 seconds cover the opening and closing handshakes, the second value is the idle limit,
    // and true turns on the keep-alive pings.
    websocket::stream_base::timeout timeouts{
        std::chrono::seconds(30), std::chrono::seconds(server_.options.idleTimeoutSeconds), true};
    ws_.set_option(timeouts);
    // Zero lifts Beast's own message limit, which would fail the read and end the socket. onRead()
    // bounds the memory itself and can still tell the hub how large the message was.
    ws_.read_message_max(0);
    // A held upgrade gets no answer until the timer fires. The request moves into the handler
    // because it has to outlive this call.
    if (hold.count() > 0) {
      auto self = this->shared_from_this();
      holdTimer_.expires_after(hold);
      holdTimer_.async_wait([self, request = std::move(request)](beast::error_code) mutable {
        self->handshake(std::move(request));
      });
      return;
    }
    handshake(std::move(request));
  }

  // Texts sent before the handshake is done, or after closing has begun, are discarded without
  // notice to the caller. The size check comes after queueing, so the text that crosses the limit
  // costs the reader its connection and is not written.
  void sendText(std::string text) override {
    if (!open_ || closing_ || ended_) return;
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (queuedBytes_ > kMaxQueuedBytes) {
      log().info("socket " + deviceId() + " not reading; dropped");
      return drop();
    }
    writeNext();
  }

  void close(std::uint16_t code) override {
    if (closing_ || ended_) return;
    closing_ = true;
    log().info("socket " + deviceId() + " closing with " + std::to_string(code));
    // There is no closing handshake to wait for before the socket is open, and a frozen socket no
    // longer reads and would not see the peer's answer.
    if (frozen_ || !open_) return finish("closed");
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_reason(code), [self](beast::error_code) {
      // The read loop ends when the peer's answer arrives; make sure it does end.
      if (!self->readActive_) self->finish("closed");
    });
  }

  // Closing the socket makes the pending read and write complete with an error. Their callbacks
  // then find ended_ set or the queue empty and do nothing more.
  void drop() override {
    log().info("socket " + deviceId() + " dropped without a close frame");
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    finish("dropped");
  }

  void freeze() override {
    log().info("socket " + deviceId() + " frozen");
    frozen_ = true;
    // The pending read returns at once; nothing reads afterwards, so pings go unanswered.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_receive, ignored);
  }

 private:
  // After the handshake the device is checked again, then attached to the hub, and only then read
  // from, so the hub knows the connection before its first message arrives.
  void handshake(const http::request<http::string_body>& request) {
    auto self = this->shared_from_this();
    ws_.async_accept(request, [self](beast::error_code ec) {
      if (ec) {
        log().info("socket " + self->deviceId() + " handshake failed: " + ec.message());
        return;
      }
      // Set before the recheck so that close() sends a real close frame with the code. No read is
      // running at that point, so the completion of async_close calls finish(); attached_ is still
      // false, and the hub hears nothing of this socket.
      self->open_ = true;
      // Other requests ran while the handshake did; the device may be gone by now.
      if (auto code = self->server_.api.recheckSocket({self->accountId(), self->deviceId()})) {
        if (*code == SignalingHub::kRevokedCode) {
          log().info("socket " + self->deviceId() + " removed during its handshake");
        }
        return self->close(*code);
      }
      log().info("socket " + self->deviceId() + " open");
      // Set before attach(), so that a finish() reached from inside that call would still detach.
      self->attached_ = true;
      self->server_.hub.attach(self);
      self->readSome();
    });
  }

  // Keeps one read outstanding at a time. readActive_ tells close() whether a read will still come
  // back and end the connection.
  void readSome() {
    readActive_ = true;
    auto self = this->shared_from_this();
    ws_.async_read_some(buffer_, kReadChunk, [self](beast::error_code ec, std::size_t n) {
      self->readActive_ = false;
      self->onRead(ec, n);
    });
  }

  void onRead(const beast::error_code& ec, std::size_t n) {
    if (frozen_ && !ended_) return;  // stays open and silent until replaced or removed
    if (ec) {
      if (ec == websocket::error::closed) {
        return finish("closed by peer with " + std::to_string(ws_.reason().code));
      }
      return finish(ec.message());
    }
    // Counts the whole message, even the parts thrown away. If three pieces of 65,536 bytes arrive
    // and the second passes the limit, the buffer is emptied, oversize_ stays set, and the hub
    // receives an empty text with the size 196,608. Memory stays bounded however long the message
    // grows.
    messageBytes_ += n;
    if (buffer_.size() > SignalingHub::kMaxFrameBytes) {
      oversize_ = true;
      buffer_.clear();
    }
    if (ws_.is_message_done()) {
      auto size = messageBytes_;
      std::string text = oversize_ ? std::string() : beast::buffers_to_string(buffer_.data());
      // The per-message state is reset before the hub is called, so the next message starts from
      // zero whatever receive() does.
      buffer_.clear();
      messageBytes_ = 0;
      oversize_ = false;
      server_.hub.receive(*this, text, size);
    }
    // Handling the message may have ended this connection, in which case no further read may
    // start.
    if (!ended_) readSome();
  }

  // Beast allows one write at a time, so writing_ holds back the rest and the completion starts
  // the next. The text stays at the front of the queue while it is written, because async_write
  // refers to its bytes without copying them; push_back on a deque leaves existing elements where
  // they are.
  void writeNext() {
    if (writing_ || queue_.empty() || ended_) return;
    writing_ = true;
    ws_.text(true);
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(queue_.front()), [self](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      // finish() may have emptied the queue while this write was under way; front() would then be
      // invalid.
      if (self->queue_.empty()) return;
      self->queuedBytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
      if (ec) return self->finish("send failed: " + ec.message());
      self->writeNext();
    });
  }

  // ended_ is set first, so a call that comes back here from detach() returns at once. Closing the
  // socket completes the outstanding operations, whose callbacks then release their references and
  // let the object be destroyed.
  void finish(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    if (attached_) {
      log().info("socket " + deviceId() + " ended: " + why);
      server_.hub.detach(*this);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Server& server_;
  websocket::stream<Stream> ws_;
  asio::steady_timer holdTimer_;
  beast::flat_buffer buffer_;
  std::size_t messageBytes_ = 0;
  bool oversize_ = false;
  std::deque<std::string> queue_;
  // Sum of the sizes in queue_, the text being written included.
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool readActive_ = false;
  bool open_ = false;
  bool attached_ = false;
  bool closing_ = false;
  bool frozen_ = false;
  bool ended_ = false;
};

// One client connection, answering requests strictly one after another. The parser and the
// response are members because the asynchronous calls use them after the starting function has
// returned.
template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Server& server, Stream&& stream, bool loopback)
      : server_(server),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        loopback_(loopback) {}

  void start() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        // Returning drops the last reference, and the destructor closes the socket.
        if (ec) return;
        self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A Beast parser handles one message, so each round needs a new one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(server_.options.testControl ? CloudApi::kMaxTestBodyBytes
                                                    : CloudApi::kMaxBodyBytes);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(const beast::error_code& ec) {
    // The header has been parsed by the time this error appears, so method and target can be
    // logged. The rest of the body stays unread, which rules out keep-alive: its bytes would be
    // taken for the next request. 11 stands for HTTP/1.1.
    if (ec == http::error::body_limit) {
      auto& header = parser_->get();
      log().info(std::string(header.method_string()) + " " + pathOf(header.target()) +
                 " 413 body too large");
      return respond(413, JsonCoding::dump(Json{{"error", "too_large"}}), 11, false, {}, {});
    }
    // Covers a peer that hung up, a timeout and a malformed request; none of them gets an answer.
    if (ec) return close();
    started_ = std::chrono::steady_clock::now();
    auto request = parser_->release();
    std::string target(request.target());
    std::string authorization(request[http::field::authorization]);
    if (websocket::is_upgrade(request) && CloudApi::isSocketPath(target)) {
      bool tokenInProtocol = false;
      // Browser scripts cannot set an Authorization header on a WebSocket, so the token may come
      // in the subprotocol list. A header that is present wins. tokenInProtocol makes the
      // handshake answer with a subprotocol.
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
        // stream_ is moved from here on and must not be touched again. No callback of this object
        // remains pending, so it goes away after the return.
        std::make_shared<SocketConnection<Stream>>(server_, std::move(stream_),
                                                   std::move(admission.owner))
            ->accept(std::move(request), admission.delay, tokenInProtocol);
        return;
      }
      log().info("GET /v1/ws " + std::to_string(admission.status) + " refused");
      return respond(admission.status, JsonCoding::dump(Json{{"error", admission.error}}),
                     request.version(), false, {}, {});
    }
    // Only the body is moved out of the request; version() and keep_alive() are still read from it
    // below.
    ApiRequest api{std::string(request.method_string()),
                   target,
                   authorization,
                   std::move(request.body()),
                   loopback_,
                   std::string(request[http::field::host])};
    auto response = server_.api.handle(api);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started_);
    log().info(
        api.method + " " + pathOf(target) + " " + std::to_string(response.status) + " " +
        std::to_string(elapsed.count()) + "ms" +
        (response.delay.count() ? " held " + std::to_string(response.delay.count()) + "ms" : ""));
    respond(response.status, std::move(response.body), request.version(), request.keep_alive(),
            response.delay, response.headers);
  }

  void respond(int status, std::string body, unsigned version, bool keepAlive,
               std::chrono::milliseconds delay,
               const std::vector<std::pair<std::string, std::string>>& headers) {
    response_.emplace(static_cast<http::status>(status), version);
    response_->set(http::field::server, "ombrel-cloud");
    if (!body.empty()) response_->set(http::field::content_type, "application/json");
    // Comes after the default, so a handler's own Content-Type replaces application/json.
    for (const auto& [name, value] : headers) response_->set(name, value);
    response_->body() = std::move(body);
    response_->keep_alive(keepAlive);
    // Derives Content-Length from the body, so it has to follow the assignment above.
    response_->prepare_payload();
    auto self = this->shared_from_this();
    if (delay.count() > 0) {
      // The wait is deliberate and may exceed the request timeout; write() sets a new deadline
      // when it ends.
      beast::get_lowest_layer(stream_).expires_never();
      timer_.expires_after(delay);
      timer_.async_wait([self](beast::error_code) { self->write(); });
      return;
    }
    write();
  }

  void write() {
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *response_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      // Keep-alive closes the loop: the next request is read only after this answer has been
      // written completely.
      if (self->response_->keep_alive()) return self->read();
      self->close();
    });
  }

  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  Server& server_;
  Stream stream_;
  asio::steady_timer timer_;
  bool loopback_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::chrono::steady_clock::time_point started_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, Server& server) : io_(io), server_(server), acceptor_(io) {}

  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. The
  // returned endpoint is read back from the socket and therefore has the real port when 0 was
  // asked for.
  std::expected<tcp::endpoint, std::string> listen() {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(server_.options.listenHost, ec),
                           server_.options.listenPort);
    if (ec) return std::unexpected("bad listen address");
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen: " + ec.message());
    return acceptor_.local_endpoint();
  }

  // Waits again after an error too, so one failed accept does not end listening.
  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](beast::error_code ec, tcp::socket s) {
      if (!ec) self->serve(std::move(s));
      self->accept();
    });
  }

 private:
  void serve(tcp::socket socket) {
    beast::error_code ec;
    // The peer may have gone already; its address is then unknown and it counts as not loopback.
    // The result is stored before ec is used again.
    auto remote = socket.remote_endpoint(ec);
    bool loopback = !ec && remote.address().is_loopback();
    // Sends small messages at once instead of letting TCP collect them.
    socket.set_option(tcp::no_delay(true), ec);
    if (server_.options.tls()) {
      std::make_shared<HttpConnection<TlsStream>>(
          server_, TlsStream(beast::tcp_stream(std::move(socket)), server_.tls), loopback)
          ->start();
    } else {
      std::make_shared<HttpConnection<PlainStream>>(server_, beast::tcp_stream(std::move(socket)),
                                                    loopback)
          ->start();
    }
  }

  asio::io_context& io_;
  Server& server_;
  tcp::acceptor acceptor_;
};

}  // namespace

// Whatever can fail runs before the "listening" line: keys, issuer, TLS files, then the port. Each
// failure prints its reason on standard error and returns 1; a stop by signal returns 0.
int runServer(const CloudOptions& options, CloudStore& store) {
  SignInKeys keys;
  if (!options.appleJwks.empty()) {
    // Started to accept provider sign-in, it would refuse every token: better not to start.
    auto set = Jwks::load(options.appleJwks);
    if (!set) {
      std::fprintf(stderr, "ombrel-cloud: --apple-jwks: %s\n", set.error().c_str());
      return 1;
    }
    log().notice("trusting " + std::to_string(set->size()) + " identity-token keys from " +
                 options.appleJwks.string());
    keys.trusted = std::move(*set);
  }
  if (options.dev) {
    auto issuer = DevIssuer::create();
    if (!issuer) {
      std::fprintf(stderr, "ombrel-cloud: developer issuer: %s\n", issuer.error().c_str());
      return 1;
    }
    keys.devIssuer = std::make_shared<const DevIssuer>(std::move(*issuer));
  }
  asio::io_context io{1};
  Server server(options, store, std::move(keys));
  if (options.tls()) {
    beast::error_code ec;
    // Has to happen before accept(), because new TLS streams take their certificate from this
    // context. The key is tried only after the certificate has loaded, which keeps the first
    // error.
    server.tls.use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) server.tls.use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "ombrel-cloud: cannot load the TLS certificate or key: %s\n",
                   ec.message().c_str());
      return 1;
    }
  }
  auto listener = std::make_shared<Listener>(io, server);
  auto endpoint = listener->listen();
  if (!endpoint) {
    std::fprintf(stderr, "ombrel-cloud: %s\n", endpoint.error().c_str());
    return 1;
  }
  listener->accept();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // stop() makes run() return without waiting for open connections to finish.
  signals.async_wait([&io](beast::error_code, int) { io.stop(); });

  // Uses the bound endpoint and not the options, so port 0 shows up as the port actually chosen.
  // IPv6 needs brackets in a URL: "[::1]:8440".
  std::string host = endpoint->address().to_string();
  if (endpoint->address().is_v6()) host = "[" + host + "]";
  std::string url = std::string(options.tls() ? "https" : "http") + "://" + host + ":" +
                    std::to_string(endpoint->port());
  std::printf("ombrel-cloud listening on %s\n", url.c_str());
  // Output into a pipe is buffered in blocks; without the flush a parent process waiting for this
  // line might not see it.
  std::fflush(stdout);
  log().notice("listening on " + url + (options.dev ? " (developer sign-in on)" : "") +
               (options.testControl ? " (test control on)" : ""));
  io.run();
  log().notice("stopped");
  return 0;
}

}  // namespace ombrel::cloud
