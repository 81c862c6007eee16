#include "TovrandCloud/CloudServer.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include "TovrandCloud/ConnectionLimits.h"
#include "TovrandCloud/NatsBus.h"
#include "TovrandCloud/QueueBudget.h"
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

// For a body, and for writing an answer, once the headers are in.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 64 * 1024;
// A socket closed for being too far behind gets this long for its close frame.
constexpr auto kShedCloseTimeout = std::chrono::seconds(5);
// Descriptors kept for everything but connections: the database, the log, the event loop, files.
constexpr std::size_t kReservedDescriptors = 64;
// Accepting again after a failed accept (out of descriptors, most likely).
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// Connections refused over a limit are told in the log this often at most.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

std::int64_t nowMillis() {
  return unixMillis(WallClock::now());
}

// Only the path: queries are kept out of the log.
std::string pathOf(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Unique per process, and readable in the others' logs.
std::string defaultNodeId() {
  char host[65] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !validNodeId(host)) std::snprintf(host, 5, "node");
  std::random_device random;
  char id[128];
  std::snprintf(id, sizeof id, "%s-%d-%04x", host, static_cast<int>(getpid()), random() & 0xffff);
  return id;
}

// A signaling socket as the queue budget sees it.
class QueuedSocket {
 public:
  virtual ~QueuedSocket() = default;
  // Empties its queue at once and ends the socket soon after, as "try again later".
  virtual void shed(const char* why) = 0;
};

struct Server {
  Server(const CloudOptions& o, CloudStore& s, SignInKeys keys)
      : options(o),
        store(s),
        hub([this](const std::string& deviceId) { saveLastSeen(deviceId); },
            o.maxSocketsPerAccount),
        api(o, s, hub, nowMillis, std::move(keys)),
        tls(asio::ssl::context::tls_server),
        limits(ConnectionLimits::create(o.maxConnections, o.maxConnectionsPerAddress)),
        budget(o.maxQueuedBytes) {}

  // Past the budget, the sockets furthest behind go, each in a task of its own.
  void enforceBudget() {
    for (auto id : budget.overflow()) {
      auto it = queued.find(id);
      if (it == queued.end()) continue;
      if (auto socket = it->second.lock()) socket->shed("furthest behind over the queue budget");
    }
  }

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
  // Outlives the hub that publishes on it; null for a cloud of one.
  std::unique_ptr<NatsBus> bus;
  SignalingHub hub;
  CloudApi api;
  asio::ssl::context tls;
  std::shared_ptr<ConnectionLimits> limits;
  QueueBudget budget;
  std::unordered_map<QueueBudget::Id, std::weak_ptr<QueuedSocket>> queued;
};

template <class Stream>
class SocketConnection final : public SignalingConnection,
                               public QueuedSocket,
                               public std::enable_shared_from_this<SocketConnection<Stream>> {
 public:
  SocketConnection(Server& server, Stream&& stream, TokenOwner owner, ConnectionLimits::Slot slot)
      : SignalingConnection(owner.accountId, owner.deviceId),
        server_(server),
        ws_(std::move(stream)),
        holdTimer_(ws_.get_executor()),
        slot_(std::move(slot)) {}

  void accept(http::request<http::string_body> request, std::chrono::milliseconds hold,
              bool tokenInProtocol) {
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

  void sendText(std::string text) override {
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

  // The caller may be walking the very list that this socket's end changes: the queue goes now,
  // the rest in a task of its own.
  void shed(const char* why) override {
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

  void close(std::uint16_t code) override {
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
  void handshake(const http::request<http::string_body>& request) {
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

  void writeNext() {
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

  void finish(const std::string& why) {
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

  void leaveHub() {
    if (!attached_) return;
    attached_ = false;
    server_.hub.detach(*this);
  }

  Server& server_;
  websocket::stream<Stream> ws_;
  asio::steady_timer holdTimer_;
  beast::flat_buffer buffer_;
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

template <class Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Server& server, Stream&& stream, bool loopback, ConnectionLimits::Slot slot)
      : server_(server),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        loopback_(loopback),
        slot_(std::move(slot)) {}

  void start() {
    auto self = this->shared_from_this();
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(headerTimeout());
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return;
        self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(server_.options.testControl ? CloudApi::kMaxTestBodyBytes
                                                    : CloudApi::kMaxBodyBytes);
    // An idle keep-alive connection waits for its next headers under the same short limit.
    beast::get_lowest_layer(stream_).expires_after(headerTimeout());
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (ec || parser_->is_done()) return onRequest(ec);
    beast::get_lowest_layer(stream_).expires_after(kRequestTimeout);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  [[nodiscard]] std::chrono::seconds headerTimeout() const {
    return std::chrono::seconds(server_.options.headerTimeoutSeconds);
  }

  void onRequest(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      auto& header = parser_->get();
      log().info(std::string(header.method_string()) + " " + pathOf(header.target()) +
                 " 413 body too large");
      return respond(413, JsonCoding::dump(Json{{"error", "too_large"}}), 11, false, {}, {});
    }
    if (ec) return close();
    started_ = std::chrono::steady_clock::now();
    auto request = parser_->release();
    std::string target(request.target());
    std::string authorization(request[http::field::authorization]);
    if (websocket::is_upgrade(request) && CloudApi::isSocketPath(target)) {
      bool tokenInProtocol = false;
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
        std::make_shared<SocketConnection<Stream>>(server_, std::move(stream_),
                                                   std::move(admission.owner), std::move(slot_))
            ->accept(std::move(request), admission.delay, tokenInProtocol);
        return;
      }
      log().info("GET /v1/ws " + std::to_string(admission.status) + " refused");
      return respond(admission.status, JsonCoding::dump(Json{{"error", admission.error}}),
                     request.version(), false, {}, {});
    }
    if (request.method() == http::verb::get && target == "/healthz") {
      // Asked every few seconds by the proxy in front: kept out of the log.
      Json health{{"status", "ok"}};
      if (server_.bus) {
        health["node"] = server_.hub.nodeId();
        health["bus"] = server_.bus->connected() ? "connected" : "disconnected";
      }
      return respond(200, JsonCoding::dump(health), request.version(), request.keep_alive(), {},
                     {});
    }
    ApiRequest api{std::string(request.method_string()),
                   target,
                   authorization,
                   std::move(request.body()),
                   loopback_,
                   std::string(request[http::field::host]),
                   std::string(request[http::field::content_type])};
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
    for (const auto& [name, value] : headers) response_->set(name, value);
    response_->body() = std::move(body);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    auto self = this->shared_from_this();
    if (delay.count() > 0) {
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
  ConnectionLimits::Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::chrono::steady_clock::time_point started_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, Server& server)
      : io_(io), server_(server), acceptor_(io), retry_(io) {}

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

  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      // One peer that gave up before its accept says nothing about the service.
      if (ec && ec != asio::error::connection_aborted) return self->acceptFailed(ec);
      if (self->failedAccepts_ > 0) {
        log().notice("accepting again after " + std::to_string(self->failedAccepts_) +
                     " failed accepts");
        self->failedAccepts_ = 0;
      }
      if (!ec) self->serve(std::move(s));
      self->accept();
    });
  }

 private:
  // Out of descriptors, the same accept fails at once again: wait, doubling up to a second, and
  // say so once rather than at every try.
  void acceptFailed(const beast::error_code& ec) {
    if (failedAccepts_++ == 0) {
      log().error("accept failed: " + ec.message() + "; new connections wait until it works again");
    }
    auto delay = kAcceptRetryFirst;
    for (std::size_t i = 1; i < failedAccepts_ && delay < kAcceptRetryMax; ++i) delay *= 2;
    retry_.expires_after(std::min<std::chrono::steady_clock::duration>(delay, kAcceptRetryMax));
    auto self = shared_from_this();
    retry_.async_wait([self](beast::error_code waited) {
      if (!waited) self->accept();
    });
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    auto slot = server_.limits->admit(remote.address());
    if (!slot) return refuse(std::move(socket), remote.address(), slot.error());
    bool loopback = remote.address().is_loopback();
    socket.set_option(tcp::no_delay(true), ec);
    if (server_.options.tls()) {
      std::make_shared<HttpConnection<TlsStream>>(
          server_, TlsStream(beast::tcp_stream(std::move(socket)), server_.tls), loopback,
          std::move(*slot))
          ->start();
    } else {
      std::make_shared<HttpConnection<PlainStream>>(server_, beast::tcp_stream(std::move(socket)),
                                                    loopback, std::move(*slot))
          ->start();
    }
  }

  void refuse(tcp::socket socket, const asio::ip::address& peer, ConnectionLimits::Refusal why) {
    beast::error_code ignored;
    socket.close(ignored);
    ++refused_;
    auto now = std::chrono::steady_clock::now();
    if (refusalLogged_ && now - *refusalLogged_ < kRefusalLogInterval) return;
    refusalLogged_ = now;
    log().notice(
        "refused " + std::to_string(refused_) + " connection" + (refused_ == 1 ? "" : "s") +
        " over the limits; the last from " + ConnectionLimits::addressKey(peer) +
        (why == ConnectionLimits::Refusal::total
             ? " with " + std::to_string(server_.limits->open()) + " open in all"
             : " with " + std::to_string(server_.limits->openFrom(peer)) + " open from there"));
    refused_ = 0;
  }

  asio::io_context& io_;
  Server& server_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::size_t failedAccepts_ = 0;
  std::size_t refused_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refusalLogged_;
};

}  // namespace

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
  auto effective = options;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = files.rlim_cur > kReservedDescriptors * 2 ? files.rlim_cur - kReservedDescriptors
                                                          : files.rlim_cur / 2;
    if (effective.maxConnections > room) {
      log().notice("connections limited to " + std::to_string(room) + " of the " +
                   std::to_string(files.rlim_cur) + " descriptors this process may open");
      effective.maxConnections = room;
    }
  }
  asio::io_context io{1};
  Server server(effective, store, std::move(keys));
  if (options.tls()) {
    beast::error_code ec;
    server.tls.use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) server.tls.use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "ombrel-cloud: cannot load the TLS certificate or key: %s\n",
                   ec.message().c_str());
      return 1;
    }
  }
  asio::steady_timer heartbeat(io);
  std::function<void()> beat;
  if (!options.busURL.empty()) {
    auto nodeId = options.nodeId.empty() ? defaultNodeId() : options.nodeId;
    auto bus = NatsBus::connect(options.busURL, nodeId, [&io](std::function<void()> task) {
      asio::post(io, std::move(task));
    });
    if (!bus) {
      std::fprintf(stderr, "ombrel-cloud: %s\n", bus.error().c_str());
      return 1;
    }
    server.bus = std::move(*bus);
    server.hub.joinBus(*server.bus, nodeId, steadyMillis);
    beat = [&] {
      server.hub.tick();
      heartbeat.expires_after(std::chrono::milliseconds(SignalingHub::kHeartbeatMillis));
      heartbeat.async_wait([&](beast::error_code ec) {
        if (!ec) beat();
      });
    };
    beat();
    log().notice("node " + nodeId + " on the bus at " + NatsBus::redacted(options.busURL));
  }
  auto listener = std::make_shared<Listener>(io, server);
  auto endpoint = listener->listen();
  if (!endpoint) {
    std::fprintf(stderr, "ombrel-cloud: %s\n", endpoint.error().c_str());
    return 1;
  }
  listener->accept();
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io, &server](beast::error_code, int) {
    server.hub.leaveBus();
    io.stop();
  });

  std::string host = endpoint->address().to_string();
  if (endpoint->address().is_v6()) host = "[" + host + "]";
  std::string url = std::string(options.tls() ? "https" : "http") + "://" + host + ":" +
                    std::to_string(endpoint->port());
  std::printf("ombrel-cloud listening on %s\n", url.c_str());
  std::fflush(stdout);
  log().notice("listening on " + url + (options.dev ? " (developer sign-in on)" : "") +
               (options.testControl ? " (test control on)" : ""));
  io.run();
  log().notice("stopped");
  return 0;
}

}  // namespace ombrel::cloud
