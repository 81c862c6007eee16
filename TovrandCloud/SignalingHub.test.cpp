#include "TovrandCloud/SignalingHub.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

class FakeConnection final : public SignalingConnection {
 public:
  using SignalingConnection::SignalingConnection;
  void sendText(std::string text) override { sent.push_back(Json::parse(text)); }
  void close(std::uint16_t code) override { closedWith = code; }
  void drop() override {}
  void freeze() override {}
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
  mac->sent.clear();
  auto second = attach("A", "phone");
  EXPECT_EQ(first->closedWith, 4000);
  EXPECT_TRUE(mac->sent.empty());  // still online, no news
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
    mac->sent.clear();
    phone->sent.clear();
    hub_.receive(*phone, c.text, c.size ? c.size : c.text.size());
    EXPECT_EQ(phone->take(), c.toSender);
    EXPECT_EQ(mac->take(), c.toMac);
    EXPECT_TRUE(stranger->sent.size() <= 1);  // only its own snapshot
  }
}

}  // namespace
}  // namespace ombrel::cloud
