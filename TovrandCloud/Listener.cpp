/*
 * Binds the configured address, then keeps one accept pending at a time and turns each accepted
 * socket into a started connection or a refusal. listen() has to succeed before the first
 * accept(); from then on the accept handler rearms itself, directly after a connection or through
 * the retry timer after a failure. It works under the server's state lock and keeps the listener
 * alive by the pointer it captures.
 */
#include "TovrandCloud/Listener.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "TovrandCloud/HttpConnection.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepting again after a failed accept (out of descriptors, most likely).
constexpr auto kAcceptRetryFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptRetryMax = std::chrono::seconds(1);
// Connections refused over a limit are told in the log this often at most.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

}  // namespace

Listener::Listener(asio::io_context& io, std::vector<Strand> loops, ServerContext& server)
    : io_(io), loops_(std::move(loops)), server_(server), acceptor_(io), retry_(io) {}

std::expected<tcp::endpoint, std::string> Listener::listen() {
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(server_.options.listenHost, ec),
                         server_.options.listenPort);
  // A host that is no literal IP address ends here. make_address then returns the unspecified
  // address and open() would clear the error, so without this check the service would listen on
  // all IPv4 interfaces.
  if (ec) return std::unexpected("bad listen address");
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen: " + ec.message());
  return acceptor_.local_endpoint();
}

// With three strands, tries 0, 1, 2 and 3 get strands 0, 1, 2 and 0. A failed try uses up its turn
// too. loops_ must not be empty: the index is taken modulo its size.
void Listener::accept() {
  auto self = shared_from_this();
  // Connections spread over the I/O threads; each stays on its own for good.
  auto strand = loops_[next_++ % loops_.size()];
  acceptor_.async_accept(strand, [self, strand](beast::error_code ec, tcp::socket s) {
    StateLock lock(self->server_.mutex);
    // A cancelled or closed acceptor ends the loop: nothing is rearmed.
    if (ec == asio::error::operation_aborted) return;
    // One peer that gave up before its accept says nothing about the service.
    if (ec && ec != asio::error::connection_aborted) return self->acceptFailed(ec);
    if (self->failedAccepts_ > 0) {
      log().notice("accepting again after " + std::to_string(self->failedAccepts_) +
                   " failed accepts");
      self->failedAccepts_ = 0;
    }
    if (!ec) self->serve(std::move(s), strand);
    self->accept();
  });
}

void Listener::acceptFailed(const beast::error_code& ec) {
  if (failedAccepts_++ == 0) {
    log().error("accept failed: " + ec.message() + "; new connections wait until it works again");
  }
  auto delay = kAcceptRetryFirst;
  // Failures in a row wait 50 ms, 100, 200, 400, 800. The sixth gives 1600, which the min below
  // cuts to 1 s; the loop stops there, so a long outage cannot overflow the delay.
  for (std::size_t i = 1; i < failedAccepts_ && delay < kAcceptRetryMax; ++i) delay *= 2;
  retry_.expires_after(std::min<std::chrono::steady_clock::duration>(delay, kAcceptRetryMax));
  auto self = shared_from_this();
  retry_.async_wait([self](beast::error_code waited) {
    if (!waited) self->accept();
  });
}

void Listener::serve(tcp::socket socket, const Strand& strand) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  auto slot = server_.limits->admit(remote.address());
  if (!slot) return refuse(std::move(socket), remote.address(), slot.error());
  bool loopback = remote.address().is_loopback();
  socket.set_option(tcp::no_delay(true), ec);
  // Started on its own thread, where all of its I/O runs.
  auto start = [&server = server_](auto connection) {
    // post() never runs the task inline, so it does not ask for the state lock while the accept
    // handler still holds it. The captured pointer keeps the connection alive until then.
    asio::post(connection->executor(), [&server, connection] {
      StateLock lock(server.mutex);
      connection->start();
    });
  };
  if (server_.options.tls()) {
    start(std::make_shared<HttpConnection<TlsStream>>(
        server_, strand, TlsStream(beast::tcp_stream(std::move(socket)), server_.tls), loopback,
        std::move(*slot)));
  } else {
    start(std::make_shared<HttpConnection<PlainStream>>(
        server_, strand, beast::tcp_stream(std::move(socket)), loopback, std::move(*slot)));
  }
}

void Listener::refuse(tcp::socket socket, const asio::ip::address& peer,
                      ConnectionLimits::Refusal why) {
  beast::error_code ignored;
  socket.close(ignored);
  ++refused_;
  auto now = std::chrono::steady_clock::now();
  // Refusals inside the interval are just counted. After one logged refusal, 40 more within 10 s
  // stay silent and the next after that reports 41.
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

}  // namespace ombrel::cloud
