/*
 * Carries messages between the hub and a NATS server through the nats C library. Publishing and
 * subscribing call the library directly; what comes back arrives in callbacks that copy what they
 * need and queue a task through the shared state. The library holds that state as a bare pointer,
 * so connect() sets it up before any callback can fire and the destructor shuts the library down
 * before letting it go.
 */
#include "TovrandCloud/NatsBus.h"

#include <nats/nats.h>

#include <map>
#include <mutex>
#include <vector>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

const Logger& log() {
  static const Logger logger{"bus", "com.ombrel.cloud"};
  return logger;
}

// Quick to come back after the server restarts; its absence shows within a few seconds.
constexpr std::int64_t kReconnectWaitMillis = 250;
// Two pings may stay unanswered: sent after 2 s and 4 s of silence, they make the third interval,
// at about 6 s, give the connection up.
constexpr std::int64_t kPingIntervalMillis = 2000;
constexpr int kMaxPingsOut = 2;
constexpr std::int64_t kConnectTimeoutMillis = 2000;
constexpr std::int64_t kFlushTimeoutMillis = 1000;

}  // namespace

// The mutex guards post alone. The receiver and the subscriptions are used without it, so the
// bus's own methods belong on one thread.
struct NatsBus::State {
  std::mutex mutex;
  Post post;          // null once the bus is gone
  Receiver receiver;  // on the hub's thread only
  natsConnection* connection = nullptr;
  std::map<std::string, natsSubscription*> subscriptions;

  // post is called under the lock, so once the destructor has cleared it no further task gets
  // through. It must therefore queue the task and not run it here.
  void postToHub(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (post) post(std::move(task));
  }
};

namespace {

void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  auto* state = static_cast<NatsBus::State*>(closure);
  // Subject and data point into the message, so both are copied before it is destroyed. The
  // explicit length keeps zero bytes in the data.
  std::string subject = natsMsg_GetSubject(message);
  std::string data(natsMsg_GetData(message),
                   static_cast<std::size_t>(natsMsg_GetDataLength(message)));
  natsMsg_Destroy(message);
  state->postToHub([state, subject = std::move(subject), data = std::move(data)]() mutable {
    // Checked when the task runs, not when the message came: with no receiver set by then, the
    // message is dropped.
    if (state->receiver) state->receiver(subject, std::move(data));
  });
}

void onDisconnected(natsConnection*, void* closure) {
  static_cast<NatsBus::State*>(closure)->postToHub(
      [] { log().error("bus disconnected; reconnecting, and holding what is sent meanwhile"); });
}

// A subscription whose messages pile up faster than they are delivered loses them here.
void onError(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
  static_cast<NatsBus::State*>(closure)->postToHub([status] {
    log().error(std::string("bus: ") + natsStatus_GetText(status) + "; messages were lost");
  });
}

void onReconnected(natsConnection*, void* closure) {
  static_cast<NatsBus::State*>(closure)->postToHub([] { log().notice("bus reconnected"); });
}

}  // namespace

std::string NatsBus::redacted(const std::string& url) {
  auto scheme = url.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = url.find('@', start);
  auto slash = url.find('/', start);
  // An '@' after the first slash belongs to the path, so "bus/a@b" stays as it is, while "u:p@bus"
  // becomes "…@bus".
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  return url.substr(0, start) + "…@" + url.substr(at + 1);
}

std::expected<std::unique_ptr<NatsBus>, std::string> NatsBus::connect(const std::string& url,
                                                                      const std::string& nodeId,
                                                                      Post post) {
  std::unique_ptr<NatsBus> bus(new NatsBus());
  // Set before the first early return, because the destructor also runs on a failed connect and
  // reads the state.
  bus->state_ = std::make_shared<State>();
  bus->state_->post = std::move(post);
  auto* state = bus->state_.get();
  natsOptions* options = nullptr;
  natsStatus s = natsOptions_Create(&options);
  if (s == NATS_OK) s = natsOptions_SetURL(options, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(options, ("ombrel-cloud " + nodeId).c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(options, kConnectTimeoutMillis);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(options, kReconnectWaitMillis);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(options, kPingIntervalMillis);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options, kMaxPingsOut);
  // This node's own messages do not come back to its own subscriptions.
  if (s == NATS_OK) s = natsOptions_SetNoEcho(options, true);
  // One thread delivers for every subscription, in order for each: not a thread per device.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options, true);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options, onDisconnected, state);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options, onReconnected, state);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, onError, state);
  if (s == NATS_OK) s = natsConnection_Connect(&state->connection, options);
  natsOptions_Destroy(options);
  if (s != NATS_OK) {
    return std::unexpected("cannot connect to the bus at " + redacted(url) + ": " +
                           natsStatus_GetText(s));
  }
  return bus;
}

NatsBus::~NatsBus() {
  {
    // Cleared first, and the lock released before the waits below: a callback blocked on it could
    // not end, and nats_CloseAndWait() would wait for it until the timeout.
    std::lock_guard lock(state_->mutex);
    state_->post = nullptr;
  }
  for (auto& [subject, subscription] : state_->subscriptions) {
    natsSubscription_Unsubscribe(subscription);
    natsSubscription_Destroy(subscription);
  }
  // What the hub said last (that this node leaves) should reach the others.
  natsConnection_FlushTimeout(state_->connection, kFlushTimeoutMillis);
  natsConnection_Close(state_->connection);
  natsConnection_Destroy(state_->connection);
  // The library's threads still call back (the close's own "disconnected") after Destroy: the
  // state may go only once they have ended. One bus per process, so the library goes with it.
  if (auto s = nats_CloseAndWait(kFlushTimeoutMillis); s != NATS_OK) {
    log().error(std::string("bus library still busy at exit: ") + natsStatus_GetText(s));
    // A static outlives the bus, so a late callback still finds the mutex and an empty post.
    static std::vector<std::shared_ptr<State>> lingering;
    lingering.push_back(state_);
  }
}

void NatsBus::setReceiver(Receiver receiver) {
  state_->receiver = std::move(receiver);
}

void NatsBus::publish(const std::string& subject, std::string message) {
  // Success means the library has buffered the message, not that anyone received it.
  auto s = natsConnection_Publish(state_->connection, subject.c_str(), message.data(),
                                  static_cast<int>(message.size()));
  // Over the buffer kept while reconnecting, most likely: the others notice the gap and ask.
  if (s != NATS_OK) log().error(std::string("bus publish failed: ") + natsStatus_GetText(s));
}

void NatsBus::subscribe(const std::string& subject) {
  // A second subscription to the subject would deliver each message twice. Calls are not counted:
  // one unsubscribe() ends it.
  if (state_->subscriptions.contains(subject)) return;
  natsSubscription* subscription = nullptr;
  auto s = natsConnection_Subscribe(&subscription, state_->connection, subject.c_str(), onMessage,
                                    state_.get());
  if (s != NATS_OK) {
    log().error(std::string("bus subscribe failed: ") + natsStatus_GetText(s));
    return;
  }
  state_->subscriptions[subject] = subscription;
}

// Messages already queued for the hub still reach the receiver after this.
void NatsBus::unsubscribe(const std::string& subject) {
  auto it = state_->subscriptions.find(subject);
  if (it == state_->subscriptions.end()) return;
  natsSubscription_Unsubscribe(it->second);
  natsSubscription_Destroy(it->second);
  state_->subscriptions.erase(it);
}

bool NatsBus::connected() const {
  return natsConnection_Status(state_->connection) == NATS_CONN_STATUS_CONNECTED;
}

}  // namespace ombrel::cloud
