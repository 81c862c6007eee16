#include "TovrandCloud/SignalingHub.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

#include "TovrandCloud/DeviceFrame.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::cloud {
namespace {

const Logger& log() {
  static const Logger logger{"hub", "com.ombrel.cloud"};
  return logger;
}

// Presence, liveness and state of every node, on one subject so that each node's own messages
// keep their order.
constexpr const char* kNodesSubject = "ombrel.nodes";
constexpr const char* kDevicePrefix = "ombrel.device.";

std::string randomBoot() {
  std::random_device device;
  std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::optional<std::string> deviceOfSubject(std::string_view subject) {
  if (!subject.starts_with(kDevicePrefix)) return std::nullopt;
  subject.remove_prefix(std::string_view(kDevicePrefix).size());
  std::string id;
  for (std::size_t i = 0; i < subject.size(); ++i) {
    if (subject[i] != '_') {
      id.push_back(subject[i]);
      continue;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(subject.data() + i + 1,
                                     subject.data() + std::min(i + 3, subject.size()), value, 16);
    if (ec != std::errc() || end != subject.data() + i + 3) return std::nullopt;
    id.push_back(static_cast<char>(value));
    i += 2;
  }
  return id;
}

}  // namespace

bool SignalingHub::hasRoomFor(const std::string& accountId, const std::string& deviceId) const {
  auto account = onlineByAccount_.find(accountId);
  if (account == onlineByAccount_.end()) return maxSocketsPerAccount_ > 0;
  return account->second.contains(deviceId) || account->second.size() < maxSocketsPerAccount_;
}

// Any call into a connection may end it, and its end comes back here (detach) before the call
// returns: every walk below goes over a copy, and holds the connections it calls into.
bool SignalingHub::attach(const std::shared_ptr<SignalingConnection>& connection) {
  auto self = connection;
  const auto& deviceId = self->deviceId();
  const auto& accountId = self->accountId();
  if (!hasRoomFor(accountId, deviceId)) return false;
  std::shared_ptr<SignalingConnection> previous;
  if (auto it = connections_.find(deviceId); it != connections_.end()) {
    previous = std::move(it->second);
    connections_.erase(it);
  }
  connections_[deviceId] = self;
  auto& online = onlineByAccount_[accountId];
  Json others = Json::array();
  for (auto& id : online) {
    if (id != deviceId) others.push_back(id);
  }
  bool wasOnline = !online.insert(deviceId).second;
  if (bus_) {
    // Newer than any socket of it anywhere, as far as this node has heard.
    Claim claim{++clock_, nodeId_};
    localClaims_[deviceId] = claim;
    // Still subscribed when it left here only lately.
    if (!previous && !leaving_.erase(deviceId)) bus_->subscribe(deviceSubject(deviceId));
    if (auto it = remote_.find(deviceId); it != remote_.end()) {
      for (auto& [node, held] : it->second) {
        if (auto peer = peers_.find(node); peer != peers_.end()) {
          peer->second.devices.erase(deviceId);
        }
      }
      remote_.erase(it);
    }
    publishLocal("up", accountId, deviceId, claim);
  }
  if (previous) previous->close(kReplacedCode);
  if (!isAttached(*self)) return true;
  self->sendText(JsonCoding::dump(Json{{"type", "presence_snapshot"}, {"online", others}}));
  // Gone during its own snapshot: its departure has been told already.
  if (!wasOnline && isAttached(*self)) broadcastPresence(accountId, deviceId, true);
  return true;
}

void SignalingHub::detach(const SignalingConnection& connection) {
  auto it = connections_.find(connection.deviceId());
  // A socket replaced by a newer one of the same device leaves the device online.
  if (it == connections_.end() || it->second.get() != &connection) return;
  connections_.erase(it);
  if (bus_) {
    auto claim = localClaims_[connection.deviceId()];
    localClaims_.erase(connection.deviceId());
    unsubscribeLater(connection.deviceId());
    publishLocal("down", connection.accountId(), connection.deviceId(), claim);
    // Still online where another node took it over.
    if (remote_.contains(connection.deviceId())) return;
  }
  auto account = onlineByAccount_.find(connection.accountId());
  if (account != onlineByAccount_.end()) {
    account->second.erase(connection.deviceId());
    if (account->second.empty()) onlineByAccount_.erase(account);
  }
  broadcastPresence(connection.accountId(), connection.deviceId(), false);
  if (onDeviceGone_) onDeviceGone_(connection.deviceId());
}

SignalingHub::Incoming SignalingHub::read(const std::string& fromDeviceId, std::string_view text,
                                          std::size_t size) {
  if (size > kMaxFrameBytes) return {.error = "too_large"};
  auto frame = DeviceFrame::read(text);
  if (!frame) return {.error = "bad_frame"};
  return {.to = std::move(frame->to), .frame = DeviceFrame::relayed(fromDeviceId, *frame)};
}

void SignalingHub::receive(SignalingConnection& from, Incoming incoming) {
  if (!incoming.error.empty()) return sendError(from, incoming.error);
  auto it = connections_.find(incoming.to);
  // Offline, unknown and another account's device get the same answer: nothing to probe with.
  bool here = it != connections_.end() && it->second->accountId() == from.accountId();
  bool elsewhere = false;
  if (it == connections_.end() && bus_) {
    auto account = onlineByAccount_.find(from.accountId());
    elsewhere = account != onlineByAccount_.end() && account->second.contains(incoming.to);
  }
  if (!here && !elsewhere) return sendError(from, "peer_offline");
  if (elsewhere) {
    // The receiving node checks the account again against the socket it holds.
    return bus_->publish(deviceSubject(incoming.to),
                         "frame\n" + from.accountId() + "\n" + incoming.frame);
  }
  auto target = it->second;
  target->sendText(std::move(incoming.frame));
}

void SignalingHub::closeDevice(const std::string& accountId, const std::string& deviceId,
                               std::uint16_t code) {
  if (auto it = connections_.find(deviceId);
      it != connections_.end() && it->second->accountId() == accountId) {
    auto target = it->second;
    target->close(code);
  }
  // Sent whatever this node believes: a socket that is opening elsewhere is not known here yet.
  if (bus_) {
    bus_->publish(deviceSubject(deviceId), "close\n" + accountId + "\n" + std::to_string(code));
  }
}

// The pointer is borrowed from the map and is only good while the device's entry, or another
// owner, keeps the socket alive.
SignalingConnection* SignalingHub::connection(const std::string& deviceId) const {
  auto it = connections_.find(deviceId);
  return it == connections_.end() ? nullptr : it->second.get();
}

void SignalingHub::sendError(SignalingConnection& to, std::string_view code) {
  to.sendText(JsonCoding::dump(Json{{"type", "error"}, {"code", code}}));
}

void SignalingHub::broadcastPresence(const std::string& accountId, const std::string& deviceId,
                                     bool online) {
  auto account = onlineByAccount_.find(accountId);
  if (account == onlineByAccount_.end()) return;
  auto text =
      JsonCoding::dump(Json{{"type", "presence"}, {"deviceId", deviceId}, {"online", online}});
  std::vector<std::shared_ptr<SignalingConnection>> receivers;
  for (auto& id : account->second) {
    if (id == deviceId) continue;
    if (auto it = connections_.find(id); it != connections_.end()) receivers.push_back(it->second);
  }
  for (auto& receiver : receivers) {
    // One that ended while an earlier one was told has heard its last.
    if (isAttached(*receiver)) receiver->sendText(text);
  }
}

void SignalingHub::refresh(const std::string& accountId, const std::string& deviceId) {
  bool online = connections_.contains(deviceId) || remote_.contains(deviceId);
  auto& set = onlineByAccount_[accountId];
  bool was = set.contains(deviceId);
  if (online) set.insert(deviceId);
  if (!online) set.erase(deviceId);
  if (online != was) broadcastPresence(accountId, deviceId, online);
  // The broadcast may have changed the map: look the account up again.
  auto account = onlineByAccount_.find(accountId);
  if (account != onlineByAccount_.end() && account->second.empty()) onlineByAccount_.erase(account);
}

bool SignalingHub::isAttached(const SignalingConnection& connection) const {
  auto it = connections_.find(connection.deviceId());
  return it != connections_.end() && it->second.get() == &connection;
}

}  // namespace ombrel::cloud

namespace ombrel::cloud {

// Device ids may hold '.' and '~', which subjects give other meanings: escaped so that the
// mapping stays one to one.
std::string SignalingHub::deviceSubject(const std::string& deviceId) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string subject = kDevicePrefix;
  for (unsigned char c : deviceId) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) {
      subject.push_back(static_cast<char>(c));
    } else {
      subject.push_back('_');
      subject.push_back(kHex[c >> 4]);
      subject.push_back(kHex[c & 15]);
    }
  }
  return subject;
}

void SignalingHub::joinBus(SignalingBus& bus, std::string nodeId,
                           std::function<std::int64_t()> now) {
  bus_ = &bus;
  nodeId_ = std::move(nodeId);
  boot_ = randomBoot();
  now_ = std::move(now);
  bus_->setReceiver(
      [this](const std::string& subject, std::string message) { fromBus(subject, message); });
  bus_->subscribe(kNodesSubject);
  // Everyone's state now rather than at their next heartbeat.
  auto ask = nodeMessage("sync");
  ask["to"] = "*";
  bus_->publish(kNodesSubject, JsonCoding::dump(ask));
}

void SignalingHub::tick() {
  if (!bus_) return;
  auto beat = nodeMessage("beat");
  bus_->publish(kNodesSubject, JsonCoding::dump(beat));
  auto now = now_();
  std::vector<std::string> quiet;
  for (auto& [node, peer] : peers_) {
    if (now - peer.heardAt > kPeerTimeoutMillis) quiet.push_back(node);
  }
  for (auto& node : quiet) {
    log().notice("node " + node + " not heard from for " + std::to_string(kPeerTimeoutMillis) +
                 "ms; its devices are offline");
    forgetPeer(node);
  }
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    bus_->unsubscribe(deviceSubject(it->first));
    it = leaving_.erase(it);
  }
}

// Frames that others sent before they heard that the device left still arrive here for a while:
// they are answered as any frame for an offline device.
void SignalingHub::unsubscribeLater(const std::string& deviceId) {
  leaving_[deviceId] = now_() + kPeerTimeoutMillis;
}

void SignalingHub::leaveBus() {
  if (!bus_) return;
  bus_->publish(kNodesSubject, JsonCoding::dump(nodeMessage("bye")));
}

Json SignalingHub::nodeMessage(const char* kind) const {
  return Json{{"k", kind}, {"node", nodeId_}, {"boot", boot_}, {"seq", seq_}, {"clock", clock_}};
}

void SignalingHub::publishLocal(const char* kind, const std::string& accountId,
                                const std::string& deviceId, const Claim& claim) {
  ++seq_;
  auto message = nodeMessage(kind);
  message["account"] = accountId;
  message["device"] = deviceId;
  message["claim"] = claim.clock;
  bus_->publish(kNodesSubject, JsonCoding::dump(message));
}

// In parts, each well under the bus's largest message, published back to back.
void SignalingHub::publishState() {
  std::size_t part = 0;
  auto it = connections_.begin();
  do {
    auto message = nodeMessage("state");
    Json devices = Json::array();
    for (; it != connections_.end() && devices.size() < kStatePart; ++it) {
      devices.push_back(
          Json::array({it->second->accountId(), it->first, localClaims_[it->first].clock}));
    }
    message["devices"] = std::move(devices);
    message["part"] = part++;
    message["last"] = it == connections_.end();
    bus_->publish(kNodesSubject, JsonCoding::dump(message));
  } while (it != connections_.end());
}

void SignalingHub::fromBus(const std::string& subject, std::string message) {
  if (subject.starts_with(kDevicePrefix)) return forDevice(subject, message);
  if (subject != kNodesSubject) return;
  auto parsed = JsonCoding::parse(message);
  if (!parsed || !parsed->is_object()) return;
  try {
    fromNode(*parsed);
  } catch (const std::exception& e) {
    log().error(std::string("malformed message from another node: ") + e.what());
  }
}

void SignalingHub::fromNode(const Json& message) {
  auto kind = message.at("k").get<std::string>();
  auto node = message.at("node").get<std::string>();
  auto boot = message.at("boot").get<std::string>();
  auto seq = message.at("seq").get<std::uint64_t>();
  if (node == nodeId_) {
    // Another process with this node's id would make both wrong about each other.
    if (boot != boot_) log().error("another node calls itself " + node);
    return;
  }
  clock_ = std::max(clock_, message.at("clock").get<std::uint64_t>());
  if (kind == "bye") {
    if (auto it = peers_.find(node); it != peers_.end() && it->second.boot == boot) {
      forgetPeer(node);
    }
    return;
  }
  if (kind == "sync") {
    auto to = message.at("to").get<std::string>();
    if (to == nodeId_ || to == "*") publishState();
    if (to != "*") return;
  }
  auto& peer = peers_[node];
  peer.heardAt = now_();
  if (peer.boot != boot) {
    // The same id, a new process: what the old one held went with it.
    if (!peer.boot.empty()) forgetPeer(node);
    auto& fresh = peers_[node];
    fresh.boot = boot;
    fresh.heardAt = now_();
    if (kind != "state") return askSync(node, fresh);
  }
  auto& p = peers_[node];
  if (kind == "state") {
    if (message.value("part", 0) == 0) p.listed.clear();
    for (auto& entry : message.at("devices")) {
      auto accountId = entry.at(0).get<std::string>();
      auto deviceId = entry.at(1).get<std::string>();
      peers_[node].listed.insert(deviceId);
      addRemote(node, deviceId, Held{accountId, Claim{entry.at(2).get<std::uint64_t>(), node}});
    }
    if (!message.value("last", true)) return;
    auto& again = peers_[node];
    std::vector<std::string> gone;
    for (auto& id : again.devices) {
      if (!again.listed.contains(id)) gone.push_back(id);
    }
    again.listed.clear();
    for (auto& id : gone) removeRemote(node, id);
    auto& after = peers_[node];
    after.seq = seq;
    after.synced = true;
    after.syncAskedAt.reset();
    return;
  }
  if (kind == "up" || kind == "down") {
    if (p.synced && seq <= p.seq) return;
    if (!p.synced || seq != p.seq + 1) return askSync(node, p);
    p.seq = seq;
    auto deviceId = message.at("device").get<std::string>();
    if (kind == "down") return removeRemote(node, deviceId);
    return addRemote(node, deviceId,
                     Held{message.at("account").get<std::string>(),
                          Claim{message.at("claim").get<std::uint64_t>(), node}});
  }
  // A heartbeat, or a sync for all: whatever went missing shows in the count.
  if (!p.synced || seq != p.seq) askSync(node, p);
}

void SignalingHub::askSync(const std::string& node, Peer& peer) {
  auto now = now_();
  if (peer.syncAskedAt && now - *peer.syncAskedAt < kHeartbeatMillis) return;
  peer.syncAskedAt = now;
  auto ask = nodeMessage("sync");
  ask["to"] = node;
  bus_->publish(kNodesSubject, JsonCoding::dump(ask));
}

void SignalingHub::addRemote(const std::string& node, const std::string& deviceId, Held held) {
  if (auto local = localClaims_.find(deviceId); local != localClaims_.end()) {
    // Crossed in flight with this node's newer socket: that node closes its own when it hears.
    if (held.claim < local->second) return;
    // The device opened a socket on another node since: this one is replaced.
    auto it = connections_.find(deviceId);
    std::shared_ptr<SignalingConnection> previous;
    if (it != connections_.end()) {
      previous = std::move(it->second);
      connections_.erase(it);
    }
    auto claim = local->second;
    localClaims_.erase(local);
    unsubscribeLater(deviceId);
    auto& holders = remote_[deviceId];
    holders[node] = held;
    peers_[node].devices.insert(deviceId);
    if (previous) {
      publishLocal("down", previous->accountId(), deviceId, claim);
      previous->close(kReplacedCode);
    }
    return;
  }
  auto& holders = remote_[deviceId];
  for (auto& [other, h] : holders) {
    if (held.claim < h.claim) return;
  }
  // Older sockets elsewhere are on their way out: their nodes close them on hearing this.
  for (auto it = holders.begin(); it != holders.end();) {
    if (it->first != node) {
      if (auto peer = peers_.find(it->first); peer != peers_.end()) {
        peer->second.devices.erase(deviceId);
      }
      it = holders.erase(it);
    } else {
      ++it;
    }
  }
  auto accountId = held.accountId;
  holders[node] = std::move(held);
  peers_[node].devices.insert(deviceId);
  refresh(accountId, deviceId);
}

void SignalingHub::removeRemote(const std::string& node, const std::string& deviceId) {
  if (auto peer = peers_.find(node); peer != peers_.end()) peer->second.devices.erase(deviceId);
  auto it = remote_.find(deviceId);
  if (it == remote_.end()) return;
  auto held = it->second.find(node);
  if (held == it->second.end()) return;
  auto accountId = held->second.accountId;
  it->second.erase(held);
  if (it->second.empty()) remote_.erase(it);
  refresh(accountId, deviceId);
}

void SignalingHub::forgetPeer(const std::string& node) {
  auto peer = peers_.find(node);
  if (peer == peers_.end()) return;
  auto devices = peer->second.devices;
  for (auto& id : devices) removeRemote(node, id);
  peers_.erase(node);
}

void SignalingHub::forDevice(const std::string& subject, const std::string& message) {
  auto first = message.find('\n');
  auto second = first == std::string::npos ? first : message.find('\n', first + 1);
  if (second == std::string::npos) return;
  std::string_view kind(message.data(), first);
  std::string_view accountId(message.data() + first + 1, second - first - 1);
  std::string_view body(message.data() + second + 1, message.size() - second - 1);
  auto deviceId = deviceOfSubject(subject);
  auto it = deviceId ? connections_.find(*deviceId) : connections_.end();
  // Gone from here meanwhile, or never the account's: a device hears only its own account.
  if (it == connections_.end() || it->second->accountId() != accountId) {
    // Unless a newer socket of it elsewhere has the frame too.
    if (kind == "frame" && deviceId && !remote_.contains(*deviceId)) {
      answerOffline(std::string(accountId), body);
    }
    return;
  }
  auto target = it->second;
  if (kind == "frame" || kind == "error") return target->sendText(std::string(body));
  std::uint16_t code = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), code);
  if (kind == "close" && ec == std::errc() && end == body.data() + body.size() && code >= 1000 &&
      code <= 4999) {
    target->close(code);
  }
}

// The sender's node hands the answer on as it stands and never answers it in turn.
void SignalingHub::answerOffline(const std::string& accountId, std::string_view frame) {
  auto parsed = JsonCoding::parse(frame);
  if (!parsed || !parsed->is_object()) return;
  auto from = JsonCoding::string(*parsed, "from");
  if (!from) return;
  auto answer = JsonCoding::dump(Json{{"type", "error"}, {"code", "peer_offline"}});
  // A node does not hear itself: a sender that moved here meanwhile is told here.
  if (auto it = connections_.find(*from);
      it != connections_.end() && it->second->accountId() == accountId) {
    auto sender = it->second;
    return sender->sendText(std::move(answer));
  }
  bus_->publish(deviceSubject(*from), "error\n" + accountId + "\n" + answer);
}

}  // namespace ombrel::cloud
