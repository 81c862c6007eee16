/*
 * Builds the state the connections share and ties the queue budget to real sockets: the budget
 * names ids, and the map turns them into sockets to shed.
 */
#include "TovrandCloud/ServerContext.h"

#include "TovrandKit/Runtime/Clock.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

const Logger& log() {
  static const Logger logger{"server", "com.ombrel.cloud"};
  return logger;
}

}  // namespace

std::int64_t nowMillis() {
  return unixMillis(WallClock::now());
}

// Members are initialised in declaration order, so the hub is built before the api that takes it.
// The hub's callback captures this, so the context must outlive its use.
ServerContext::ServerContext(const CloudOptions& o, CloudStore& s, SignInKeys keys)
    : options(o),
      store(s),
      hub([this](const std::string& deviceId) { saveLastSeen(deviceId); }, o.maxSocketsPerAccount),
      api(o, s, hub, nowMillis, std::move(keys)),
      tls(boost::asio::ssl::context::tls_server),
      limits(ConnectionLimits::create(o.maxConnections, o.maxConnectionsPerAddress)),
      budget(o.maxQueuedBytes) {}

void ServerContext::enforceBudget() {
  for (auto id : budget.overflow()) {
    auto it = queued.find(id);
    if (it == queued.end()) continue;
    // The map does not own the sockets: one already destroyed is skipped, and lock() keeps a live
    // one alive through shed().
    if (auto socket = it->second.lock()) socket->shed("furthest behind over the queue budget");
  }
}

void ServerContext::saveLastSeen(const std::string& deviceId) {
  // A standard exception from the store ends here instead of unwinding into the hub that called
  // back.
  try {
    store.setLastSeen(deviceId, nowMillis());
  } catch (const std::exception& e) {
    // A locked or full store loses one time stamp; the socket has ended either way.
    log().error("socket " + deviceId + " last seen not saved: " + e.what());
  }
}

}  // namespace ombrel::cloud
