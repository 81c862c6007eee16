// The relay and presence rules of the signaling socket, apart from any transport: which device is
// connected, who hears whose presence, and where a frame may go. Lives on the server's I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TovrandCloud/SignalingBus.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {

// One open socket, as the hub sees it.
class SignalingConnection {
 public:
  SignalingConnection(std::string accountId, std::string deviceId)
      : accountId_(std::move(accountId)), deviceId_(std::move(deviceId)) {}
  virtual ~SignalingConnection() = default;

  // Should leave the connection's end to a later task; the hub copes with one that ends (and
  // detaches) before this returns.
  virtual void sendText(std::string text) = 0;
  virtual void close(std::uint16_t code) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Stops reading (so pings go unanswered) until the connection ends.
  virtual void freeze() = 0;

  [[nodiscard]] const std::string& accountId() const { return accountId_; }
  [[nodiscard]] const std::string& deviceId() const { return deviceId_; }

 private:
  std::string accountId_;
  std::string deviceId_;
};

class SignalingHub {
 public:
  static constexpr std::size_t kMaxFrameBytes = 256 * 1024;
  static constexpr std::uint16_t kReplacedCode = 4000;
  static constexpr std::uint16_t kRevokedCode = 4401;
  // The service could not serve the socket (its store failed); the client tries again later.
  static constexpr std::uint16_t kServerErrorCode = 1011;
  // Over a limit (the account's sockets, the service's memory for unsent frames): the client
  // reconnects with its back-off, as after any close but 4000 and 4401.
  static constexpr std::uint16_t kTryAgainLaterCode = 1013;

  // Called with the device id when a device's socket ends (for its last-seen time). It must not
  // throw: it runs inside the socket's completion handlers.
  explicit SignalingHub(std::function<void(const std::string&)> onDeviceGone,
                        std::size_t maxSocketsPerAccount = SIZE_MAX)
      : onDeviceGone_(std::move(onDeviceGone)), maxSocketsPerAccount_(maxSocketsPerAccount) {}

  // Whether the account may have this device's socket too: one that replaces the device's own
  // earlier socket always may.
  [[nodiscard]] bool hasRoomFor(const std::string& accountId, const std::string& deviceId) const;
  // Replaces the device's earlier socket (closed with 4000), sends the snapshot, tells the others.
  // False, and nothing changed, when the account has no room for it.
  [[nodiscard]] bool attach(const std::shared_ptr<SignalingConnection>& connection);
  void detach(const SignalingConnection& connection);
  // A device's message, read before the state is touched (on the connection's strand, outside
  // the server's lock): the answer it gets, or where it goes and what its receiver is sent.
  struct Incoming {
    // Empty when it is for another device.
    std::string_view error = {};
    std::string to = {};
    std::string frame = {};
  };
  // One message of `size` bytes; `text` is empty when it was too large to keep.
  [[nodiscard]] static Incoming read(const std::string& fromDeviceId, std::string_view text,
                                     std::size_t size);
  void receive(SignalingConnection& from, Incoming incoming);
  void receive(SignalingConnection& from, std::string_view text, std::size_t size) {
    receive(from, read(from.deviceId(), text, size));
  }

  // Closes the device's socket on whichever node holds it, if it is the account's.
  void closeDevice(const std::string& accountId, const std::string& deviceId, std::uint16_t code);

  // This node's socket for the device, if it holds one.
  [[nodiscard]] SignalingConnection* connection(const std::string& deviceId) const;
  [[nodiscard]] std::size_t connectionCount() const { return connections_.size(); }
  // On any node.
  [[nodiscard]] bool isOnline(const std::string& deviceId) const {
    return connections_.contains(deviceId) || remote_.contains(deviceId);
  }

  // One node of several: presence and frames cross to the others over the bus. `now` is the
  // clock that tick() and the peers' liveness go by.
  static constexpr std::int64_t kHeartbeatMillis = 1000;
  // A node not heard from for this long is gone, and its devices with it.
  static constexpr std::int64_t kPeerTimeoutMillis = 3500;
  void joinBus(SignalingBus& bus, std::string nodeId, std::function<std::int64_t()> now);
  // Every kHeartbeatMillis or so: tells the others this node lives, forgets those that went quiet.
  void tick();
  // Before this node stops: the others take its devices offline now rather than at the timeout.
  void leaveBus();
  [[nodiscard]] const std::string& nodeId() const { return nodeId_; }
  [[nodiscard]] static std::string deviceSubject(const std::string& deviceId);

 private:
  // Which socket of a device is the newest, over all nodes: a logical clock, then the node.
  struct Claim {
    std::uint64_t clock = 0;
    std::string node;
    auto operator<=>(const Claim&) const = default;
  };
  struct Held {
    std::string accountId;
    Claim claim;
  };
  struct Peer {
    std::string boot;
    std::uint64_t seq = 0;
    bool synced = false;
    std::int64_t heardAt = 0;
    std::optional<std::int64_t> syncAskedAt;
    std::set<std::string> devices;
    // What the parts of its state so far listed.
    std::set<std::string> listed;
  };
  static constexpr std::size_t kStatePart = 1000;

  void sendError(SignalingConnection& to, std::string_view code);
  [[nodiscard]] bool isAttached(const SignalingConnection& connection) const;
  void broadcastPresence(const std::string& accountId, const std::string& deviceId, bool online);
  // Brings the account's online set in line with the sockets here and on the others, and tells
  // this node's sockets of a change.
  void refresh(const std::string& accountId, const std::string& deviceId);
  void fromBus(const std::string& subject, std::string message);
  void fromNode(const Json& message);
  void forDevice(const std::string& subject, const std::string& message);
  void addRemote(const std::string& node, const std::string& deviceId, Held held);
  void removeRemote(const std::string& node, const std::string& deviceId);
  void forgetPeer(const std::string& node);
  void unsubscribeLater(const std::string& deviceId);
  void answerOffline(const std::string& accountId, std::string_view frame);
  void askSync(const std::string& node, Peer& peer);
  void publishLocal(const char* kind, const std::string& accountId, const std::string& deviceId,
                    const Claim& claim);
  void publishState();
  Json nodeMessage(const char* kind) const;

  std::function<void(const std::string&)> onDeviceGone_;
  std::size_t maxSocketsPerAccount_;
  std::map<std::string, std::shared_ptr<SignalingConnection>> connections_;
  // Online on any node.
  std::map<std::string, std::set<std::string>> onlineByAccount_;

  SignalingBus* bus_ = nullptr;
  std::string nodeId_;
  // Tells a restarted node that kept its id from the one before.
  std::string boot_;
  std::function<std::int64_t()> now_;
  std::uint64_t seq_ = 0;
  std::uint64_t clock_ = 0;
  std::map<std::string, Claim> localClaims_;
  // Device id to the nodes holding a socket of it, by what they said last.
  std::map<std::string, std::map<std::string, Held>> remote_;
  std::map<std::string, Peer> peers_;
  // Devices that left this node lately, to when their subject is given up.
  std::map<std::string, std::int64_t> leaving_;
};

}  // namespace ombrel::cloud
