// What the network side of one cloud process shares: its options, store, hub, HTTP API, TLS
// context, connection limits and the queue budget with the signaling sockets it may close. Made
// by runServer() for the life of the process. Several I/O threads serve it: whatever touches this
// state holds `mutex`, and each connection's own I/O runs on its strand.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "TovrandCloud/CloudApi.h"
#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudStore.h"
#include "TovrandCloud/ConnectionLimits.h"
#include "TovrandCloud/NatsBus.h"
#include "TovrandCloud/QueueBudget.h"
#include "TovrandCloud/SignalingHub.h"

namespace ombrel::cloud {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// Where a connection's handlers run, one at a time and in order: one of the I/O threads, each with
// an event loop of its own, so that a connection's I/O never hops between threads.
using Strand = boost::asio::io_context::executor_type;
using StateLock = std::unique_lock<std::mutex>;

[[nodiscard]] std::int64_t nowMillis();

// A signaling socket as the queue budget sees it.
class QueuedSocket {
 public:
  virtual ~QueuedSocket() = default;
  // Empties its queue at once and ends the socket soon after, as "try again later".
  virtual void shed(const char* why) = 0;
};

struct ServerContext {
  ServerContext(const CloudOptions& o, CloudStore& s, SignInKeys keys);

  // Past the budget, the sockets furthest behind go, each in a task of its own.
  void enforceBudget();
  void saveLastSeen(const std::string& deviceId);

  // Held by every handler while it reads or changes anything here, or any connection's flags and
  // queue; never while waiting, and never twice.
  std::mutex mutex;
  const CloudOptions& options;
  CloudStore& store;
  // Outlives the hub that publishes on it; null for a cloud of one.
  std::unique_ptr<NatsBus> bus;
  SignalingHub hub;
  CloudApi api;
  boost::asio::ssl::context tls;
  std::shared_ptr<ConnectionLimits> limits;
  QueueBudget budget;
  std::unordered_map<QueueBudget::Id, std::weak_ptr<QueuedSocket>> queued;
};

}  // namespace ombrel::cloud
