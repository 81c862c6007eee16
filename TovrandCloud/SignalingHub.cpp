#include "TovrandCloud/SignalingHub.h"

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {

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
  auto account = onlineByAccount_.find(connection.accountId());
  if (account != onlineByAccount_.end()) {
    account->second.erase(connection.deviceId());
    if (account->second.empty()) onlineByAccount_.erase(account);
  }
  broadcastPresence(connection.accountId(), connection.deviceId(), false);
  if (onDeviceGone_) onDeviceGone_(connection.deviceId());
}

void SignalingHub::receive(SignalingConnection& from, std::string_view text, std::size_t size) {
  if (size > kMaxFrameBytes) return sendError(from, "too_large");
  auto parsed = JsonCoding::parse(text);
  if (!parsed || !parsed->is_object()) return sendError(from, "bad_frame");
  auto to = JsonCoding::string(*parsed, "to");
  auto type = JsonCoding::string(*parsed, "type");
  if (!to || !type || to->empty() || type->empty()) return sendError(from, "bad_frame");
  auto it = connections_.find(*to);
  // Offline, unknown and another account's device get the same answer: nothing to probe with.
  if (it == connections_.end() || it->second->accountId() != from.accountId()) {
    return sendError(from, "peer_offline");
  }
  auto target = it->second;
  Json payload = parsed->contains("payload") ? (*parsed)["payload"] : Json(nullptr);
  Json frame{{"from", from.deviceId()}, {"type", *type}, {"payload", std::move(payload)}};
  target->sendText(JsonCoding::dump(frame));
}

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

bool SignalingHub::isAttached(const SignalingConnection& connection) const {
  auto it = connections_.find(connection.deviceId());
  return it != connections_.end() && it->second.get() == &connection;
}

}  // namespace ombrel::cloud
