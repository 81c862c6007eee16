#include "TovrandCloud/SignalingHub.h"

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "TovrandCloud/InProcessExchange.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

class FakeConnection final : public SignalingConnection {
 public:
  using SignalingConnection::SignalingConnection;
  // Stored parsed, so tests compare JSON values rather than the hub's exact text.
  void sendText(std::string text) override { sent.push_back(Json::parse(text)); }
  void close(std::uint16_t code) override { closedWith = code; }
  void drop() override {}
  void freeze() override {}
  // An empty queue gives a default Json instead of failing; the relay table relies on this to
  // express "nothing was sent".
  Json take() {
    if (sent.empty()) return Json();
    auto first = sent.front();
    sent.erase(sent.begin());
    return first;
  }
  std::vector<Json> sent;
  std::optional<std::uint16_t> closedWith;
};

// A transport that ends its socket on the spot when a send overflows it: the hub hears of the end
// from inside its own send. The hub holds the only reference, as it does for a real socket whose
// handlers have all completed.
class SelfDroppingConnection final : public SignalingConnection {
 public:
  SelfDroppingConnection(SignalingHub& hub, std::string account, std::string device)
      : SignalingConnection(std::move(account), std::move(device)), hub_(hub) {}
  void sendText(std::string text) override {
    if (dropOnSend) {
      dropOnSend = false;
      hub_.detach(*this);
    }
    sent.push_back(std::move(text));
  }
  void close(std::uint16_t) override {}
  void drop() override {}
  void freeze() override {}
  bool dropOnSend = false;
  std::vector<std::string> sent;

 private:
  SignalingHub& hub_;
};

class SignalingHubTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeConnection> attach(const std::string& account, const std::string& device) {
    auto c = std::make_shared<FakeConnection>(account, device);
    EXPECT_TRUE(hub_.attach(c));
    return c;
  }
  std::vector<std::string> gone_;
  SignalingHub hub_{[this](const std::string& id) { gone_.push_back(id); }};
};

TEST_F(SignalingHubTest, PresenceIsSharedOnlyWithinAnAccount) {
  auto mac = attach("A", "mac");
  EXPECT_EQ(mac->take(), Json::parse(R"({"type":"presence_snapshot","online":[]})"));
  auto stranger = attach("B", "other");
  // Drops the stranger's own snapshot, so that an empty queue later proves that no news of account
  // A reached account B.
  stranger->take();
  auto phone = attach("A", "phone");
  EXPECT_EQ(phone->take(), Json::parse(R"({"type":"presence_snapshot","online":["mac"]})"));
  EXPECT_EQ(mac->take(), Json::parse(R"({"type":"presence","deviceId":"phone","online":true})"));
  EXPECT_TRUE(stranger->sent.empty());
  hub_.detach(*phone);
  EXPECT_EQ(mac->take(), Json::parse(R"({"type":"presence","deviceId":"phone","online":false})"));
  EXPECT_TRUE(stranger->sent.empty());
  EXPECT_EQ(gone_, std::vector<std::string>{"phone"});
}

TEST_F(SignalingHubTest, AReplacedSocketIsClosedWith4000AndItsEndChangesNothing) {
  auto mac = attach("A", "mac");
  auto first = attach("A", "phone");
  // Discards the snapshot and the first phone's arrival; whatever shows up afterwards was caused
  // by the replacement.
  mac->sent.clear();
  auto second = attach("A", "phone");
  EXPECT_EQ(first->closedWith, 4000);
  EXPECT_TRUE(mac->sent.empty());  // still online, no news
  // The late end of the old socket carries the same device id as the live one. Going by the id
  // alone would mark the phone offline while its second socket is still attached.
  hub_.detach(*first);
  EXPECT_TRUE(mac->sent.empty());
  EXPECT_TRUE(gone_.empty());
  EXPECT_TRUE(hub_.isOnline("phone"));
}

TEST_F(SignalingHubTest, AConnectionThatEndsInsideItsOwnSendLeavesEveryoneElseServed) {
  auto mac = attach("A", "mac");
  auto owned = std::make_shared<SelfDroppingConnection>(hub_, "A", "phone");
  auto* phone = owned.get();
  ASSERT_TRUE(hub_.attach(std::move(owned)));
  auto watcher = attach("A", "watcher");
  mac->sent.clear();
  watcher->sent.clear();

  // Told that the tablet came online, the phone ends in the middle of the presence round.
  phone->dropOnSend = true;
  auto tablet = attach("A", "tablet");
  EXPECT_FALSE(hub_.isOnline("phone"));
  EXPECT_EQ(gone_, std::vector<std::string>{"phone"});
  const Json phoneOffline = Json::parse(R"({"type":"presence","deviceId":"phone","online":false})");
  const Json tabletOnline = Json::parse(R"({"type":"presence","deviceId":"tablet","online":true})");
  for (auto* other : {mac.get(), watcher.get()}) {
    SCOPED_TRACE(other->deviceId());
    std::vector<Json> expected{tabletOnline, phoneOffline};
    std::ranges::sort(other->sent);
    std::ranges::sort(expected);
    EXPECT_EQ(other->sent, expected);
  }
  EXPECT_EQ(tablet->sent.back(), phoneOffline);

  // A relayed frame that makes its receiver end: the sender hears the departure, nothing else.
  auto owned2 = std::make_shared<SelfDroppingConnection>(hub_, "A", "pad");
  auto* pad = owned2.get();
  ASSERT_TRUE(hub_.attach(std::move(owned2)));
  mac->sent.clear();
  pad->dropOnSend = true;
  hub_.receive(*mac, R"({"to":"pad","type":"t"})", 22);
  EXPECT_FALSE(hub_.isOnline("pad"));
  EXPECT_EQ(mac->sent, std::vector<Json>{
                           Json::parse(R"({"type":"presence","deviceId":"pad","online":false})")});
}

struct FrameCase {
  const char* name;
  std::string text;
  // Passed to receive() apart from the text, so the last row can claim 262145 bytes, one over 256
  // KiB, without building such a frame.
  std::size_t size;  // 0: the text's own size
  Json toSender;     // null: nothing
  Json toMac;        // null: nothing
};

TEST_F(SignalingHubTest, FramesAreRelayedOrRefused) {
  auto mac = attach("A", "mac");
  auto phone = attach("A", "phone");
  auto stranger = attach("B", "other");
  const Json peerOffline = Json::parse(R"({"type":"error","code":"peer_offline"})");
  const Json badFrame = Json::parse(R"({"type":"error","code":"bad_frame"})");
  // The first row sends a forged "from" and expects "phone", so the sender's name must come from
  // the connection. A device of another account and one that does not exist get the same answer,
  // which keeps other accounts' devices undisclosed.
  const FrameCase cases[] = {
      {"relayed", R"({"to":"mac","type":"t","payload":{"a":1},"from":"forged"})", 0, Json(),
       Json::parse(R"({"from":"phone","type":"t","payload":{"a":1}})")},
      {"no payload", R"({"to":"mac","type":"t"})", 0, Json(),
       Json::parse(R"({"from":"phone","type":"t","payload":null})")},
      {"other account", R"({"to":"other","type":"t"})", 0, peerOffline, Json()},
      {"unknown", R"({"to":"ghost","type":"t"})", 0, peerOffline, Json()},
      {"not json", "{", 0, badFrame, Json()},
      {"not an object", "[1]", 0, badFrame, Json()},
      {"to missing", R"({"type":"t"})", 0, badFrame, Json()},
      {"type not a string", R"({"to":"mac","type":1})", 0, badFrame, Json()},
      {"too large", "", 256 * 1024 + 1, Json::parse(R"({"type":"error","code":"too_large"})"),
       Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the messages from attaching on the first pass, and leftovers of the previous row on
    // later ones.
    mac->sent.clear();
    phone->sent.clear();
    hub_.receive(*phone, c.text, c.size ? c.size : c.text.size());
    EXPECT_EQ(phone->take(), c.toSender);
    EXPECT_EQ(mac->take(), c.toMac);
    // This queue is not cleared between rows, so a single frame leaking to the other account would
    // raise it to two.
    EXPECT_TRUE(stranger->sent.size() <= 1);  // only its own snapshot
  }
}

}  // namespace
}  // namespace ombrel::cloud

namespace ombrel::cloud {
namespace {

// Hubs as the nodes of one cloud, joined by an in-process bus, on a clock the test moves.
class ClusterTest : public ::testing::Test {
 protected:
  struct Node {
    std::shared_ptr<InProcessExchange::Node> bus;
    std::unique_ptr<SignalingHub> hub;
  };

  Node& addNode(const std::string& id) {
    auto& node = nodes_.emplace_back();
    node.bus = exchange_->join();
    node.hub = std::make_unique<SignalingHub>(nullptr, 3);
    node.hub->joinBus(*node.bus, id, [this] { return now_; });
    exchange_->run();
    return node;
  }

  std::shared_ptr<FakeConnection> attach(Node& node, const std::string& account,
                                         const std::string& device) {
    auto c = std::make_shared<FakeConnection>(account, device);
    EXPECT_TRUE(node.hub->attach(c));
    exchange_->run();
    return c;
  }

  void receive(Node& node, FakeConnection& from, const std::string& text) {
    node.hub->receive(from, text, text.size());
    exchange_->run();
  }

  // Moves the clock by `millis` in heartbeats, every node beating.
  void pass(std::int64_t millis) {
    for (std::int64_t t = 0; t < millis; t += SignalingHub::kHeartbeatMillis) {
      now_ += SignalingHub::kHeartbeatMillis;
      for (auto& node : nodes_) node.hub->tick();
      exchange_->run();
    }
  }

  static Json presence(const std::string& device, bool online) {
    return Json{{"type", "presence"}, {"deviceId", device}, {"online", online}};
  }

  std::shared_ptr<InProcessExchange> exchange_ = std::make_shared<InProcessExchange>();
  std::deque<Node> nodes_;
  std::int64_t now_ = 0;
};

TEST_F(ClusterTest, FramesCrossNodesInOrderAndOnlyWithinTheAccount) {
  auto& one = addNode("one");
  auto& three = addNode("three");
  auto mac = attach(one, "A", "mac.1~x");
  auto phone = attach(three, "A", "phone");
  auto stranger = attach(three, "B", "other");
  mac->sent.clear();
  for (int i = 0; i < 5; ++i) {
    receive(three, *phone, R"({"to":"mac.1~x","type":"t","payload":)" + std::to_string(i) + "}");
  }
  ASSERT_EQ(mac->sent.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(mac->sent[i],
              Json::parse(R"({"from":"phone","type":"t","payload":)" + std::to_string(i) + "}"));
  }
  receive(one, *mac, R"({"to":"phone","type":"answer"})");
  EXPECT_EQ(phone->sent.back(),
            Json::parse(R"({"from":"mac.1~x","type":"answer","payload":null})"));

  const Json peerOffline = Json::parse(R"({"type":"error","code":"peer_offline"})");
  stranger->sent.clear();
  mac->sent.clear();
  receive(three, *stranger, R"({"to":"mac.1~x","type":"t"})");
  EXPECT_EQ(stranger->take(), peerOffline);
  receive(one, *mac, R"({"to":"other","type":"t"})");
  EXPECT_EQ(mac->take(), peerOffline);
  receive(one, *mac, R"({"to":"ghost","type":"t"})");
  EXPECT_EQ(mac->take(), peerOffline);
  EXPECT_TRUE(stranger->sent.empty());

  // A node that forged the account would still not reach another account's device.
  one.bus->publish(SignalingHub::deviceSubject("other"), "frame\nA\n{\"from\":\"mac\"}");
  exchange_->run();
  EXPECT_TRUE(stranger->sent.empty());
}

// Sent before the sender's node heard that the device left the other: answered all the same,
// for as long as another node may not have heard.
TEST_F(ClusterTest, AFrameForADeviceThatJustLeftAnotherNodeIsAnsweredAsOffline) {
  auto& one = addNode("one");
  auto& two = addNode("two");
  auto mac = attach(one, "A", "mac");
  auto phone = attach(two, "A", "phone");
  const Json peerOffline = Json::parse(R"({"type":"error","code":"peer_offline"})");
  auto leaveAndSend = [&] {
    mac->sent.clear();
    two.hub->detach(*phone);
    one.hub->receive(*mac, R"({"to":"phone","type":"t"})", 25);
    exchange_->run();
    EXPECT_EQ(std::ranges::count(mac->sent, peerOffline), 1) << Json(mac->sent).dump();
    EXPECT_EQ(mac->sent.back(), peerOffline);
  };
  leaveAndSend();
  EXPECT_EQ(mac->sent.front(), presence("phone", false));

  // Back on the same node within the while, and gone again: one subscription throughout.
  phone = attach(two, "A", "phone");
  receive(one, *mac, R"({"to":"phone","type":"t","payload":1})");
  EXPECT_EQ(phone->sent.back(), Json::parse(R"({"from":"mac","type":"t","payload":1})"));
  leaveAndSend();
  // Past the while, the subject is given up: nothing is left to answer.
  pass(SignalingHub::kPeerTimeoutMillis + SignalingHub::kHeartbeatMillis);
  mac->sent.clear();
  one.bus->publish(SignalingHub::deviceSubject("phone"), "frame\nA\n{\"from\":\"mac\"}");
  exchange_->run();
  EXPECT_TRUE(mac->sent.empty());

  // Taken over by a node that others heard of first: that node delivers, nobody answers.
  phone = attach(two, "A", "phone");
  auto& three = addNode("three");
  auto moved = attach(three, "A", "phone");
  EXPECT_EQ(phone->closedWith, 4000);
  two.hub->detach(*phone);
  exchange_->run();
  mac->sent.clear();
  receive(one, *mac, R"({"to":"phone","type":"t","payload":2})");
  EXPECT_EQ(moved->sent.back(), Json::parse(R"({"from":"mac","type":"t","payload":2})"));
  EXPECT_TRUE(mac->sent.empty()) << Json(mac->sent).dump();
}

TEST_F(ClusterTest, PresenceAndTheSocketCapAreTheSameOnEveryNode) {
  auto& one = addNode("one");
  auto& two = addNode("two");
  auto mac = attach(one, "A", "mac");
  auto phone = attach(two, "A", "phone");
  EXPECT_EQ(phone->take(), Json::parse(R"({"type":"presence_snapshot","online":["mac"]})"));
  EXPECT_EQ(mac->sent.back(), presence("phone", true));
  EXPECT_TRUE(one.hub->isOnline("phone"));

  // A node that joins late learns who is online from the others.
  auto& three = addNode("three");
  auto tablet = attach(three, "A", "tablet");
  auto snapshot = tablet->take();
  std::vector<std::string> online = snapshot["online"];
  std::ranges::sort(online);
  EXPECT_EQ(online, (std::vector<std::string>{"mac", "phone"}));
  // Three sockets over three nodes fill the account's cap of three.
  EXPECT_FALSE(one.hub->hasRoomFor("A", "pad"));
  EXPECT_TRUE(one.hub->hasRoomFor("A", "phone"));
  EXPECT_TRUE(one.hub->hasRoomFor("B", "pad"));

  two.hub->detach(*phone);
  exchange_->run();
  EXPECT_EQ(mac->sent.back(), presence("phone", false));
  EXPECT_EQ(tablet->sent.back(), presence("phone", false));
  EXPECT_FALSE(three.hub->isOnline("phone"));
}

TEST_F(ClusterTest, ASocketOnAnotherNodeReplacesTheOlderOneAndTheOthersHearNothing) {
  auto& one = addNode("one");
  auto& two = addNode("two");
  auto& three = addNode("three");
  auto watcher = attach(three, "A", "watcher");
  auto first = attach(one, "A", "phone");
  watcher->sent.clear();
  auto second = attach(two, "A", "phone");
  EXPECT_EQ(first->closedWith, 4000);
  EXPECT_FALSE(second->closedWith);
  one.hub->detach(*first);  // its end, once the close completes
  exchange_->run();
  EXPECT_TRUE(watcher->sent.empty());
  for (auto* node : {&one, &two, &three}) EXPECT_TRUE(node->hub->isOnline("phone"));

  // Opened on two nodes at once, before either heard of the other: exactly one stays.
  auto a = std::make_shared<FakeConnection>("A", "pad");
  auto b = std::make_shared<FakeConnection>("A", "pad");
  ASSERT_TRUE(one.hub->attach(a));
  ASSERT_TRUE(three.hub->attach(b));
  exchange_->run();
  EXPECT_NE(a->closedWith.has_value(), b->closedWith.has_value());
  EXPECT_EQ((a->closedWith ? a : b)->closedWith, 4000);
}

TEST_F(ClusterTest, RemovalClosesTheSocketWhereverItIs) {
  auto& one = addNode("one");
  auto& two = addNode("two");
  auto mac = attach(one, "A", "mac");
  two.hub->closeDevice("B", "mac", SignalingHub::kRevokedCode);
  exchange_->run();
  EXPECT_FALSE(mac->closedWith);  // not that account's device
  two.hub->closeDevice("A", "mac", SignalingHub::kRevokedCode);
  exchange_->run();
  EXPECT_EQ(mac->closedWith, 4401);
}

TEST_F(ClusterTest, ANodeThatGoesQuietTakesItsDevicesOffline) {
  auto& one = addNode("one");
  auto& two = addNode("two");
  auto mac = attach(one, "A", "mac");
  auto phone = attach(two, "A", "phone");
  pass(SignalingHub::kPeerTimeoutMillis * 2);
  EXPECT_TRUE(one.hub->isOnline("phone"));  // heartbeats keep it

  exchange_->cut(*two.bus);
  mac->sent.clear();
  pass(SignalingHub::kHeartbeatMillis);
  EXPECT_TRUE(mac->sent.empty());
  pass(SignalingHub::kPeerTimeoutMillis + SignalingHub::kHeartbeatMillis);
  EXPECT_EQ(mac->sent, std::vector<Json>{presence("phone", false)});
  EXPECT_FALSE(one.hub->isOnline("phone"));

  // One that says it leaves takes its devices along at once.
  auto& three = addNode("three");
  auto pen = attach(three, "A", "pen");
  EXPECT_EQ(mac->sent.back(), presence("pen", true));
  three.hub->leaveBus();
  exchange_->run();
  exchange_->cut(*three.bus);
  EXPECT_EQ(mac->sent.back(), presence("pen", false));

  // The same node id in a new process starts with nothing of the old one's.
  auto& again = addNode("two");
  auto pad = attach(again, "A", "pad");
  EXPECT_EQ(pad->take(), Json::parse(R"({"type":"presence_snapshot","online":["mac"]})"));
  EXPECT_EQ(mac->sent.back(), presence("pad", true));
  EXPECT_FALSE(one.hub->isOnline("phone"));
}

TEST_F(ClusterTest, ANodeThatMissedMessagesCatchesUpAtTheNextHeartbeat) {
  auto& one = addNode("one");
  auto& two = addNode("two");
  auto mac = attach(one, "A", "mac");
  mac->sent.clear();
  // Enough devices for the state to come in several parts.
  std::vector<std::shared_ptr<FakeConnection>> others;
  for (int i = 0; i < 1500; ++i) {
    auto c = std::make_shared<FakeConnection>("B" + std::to_string(i), "d" + std::to_string(i));
    ASSERT_TRUE(two.hub->attach(c));
    others.push_back(std::move(c));
  }
  exchange_->run();
  EXPECT_TRUE(one.hub->isOnline("d0"));
  // What two says next gets lost on its way to one.
  auto phone = std::make_shared<FakeConnection>("A", "phone");
  ASSERT_TRUE(two.hub->attach(phone));
  exchange_->lose(*one.bus);
  two.hub->detach(*others.front());
  exchange_->lose(*one.bus);
  EXPECT_FALSE(one.hub->isOnline("phone"));

  pass(SignalingHub::kHeartbeatMillis);
  EXPECT_TRUE(one.hub->isOnline("phone"));
  EXPECT_TRUE(one.hub->isOnline("d1499"));
  EXPECT_FALSE(one.hub->isOnline("d0"));
  EXPECT_EQ(mac->sent, std::vector<Json>{presence("phone", true)});
}

}  // namespace
}  // namespace ombrel::cloud
