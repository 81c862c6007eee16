/*
 * The tests send requests through the whole API object and check both the replies and what
 * happened to the store and the hub. Devices are created by signing in, which also yields the
 * bearer that later requests carry. Connections that record their close codes stand in for real
 * sockets and show which devices were cut off. The last test calls readDevice() directly with
 * edited sign-in bodies.
 */
#include "TovrandCloud/DeviceRoutes.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TovrandCloud/CloudApiTesting.h"
#include "TovrandCloud/TurnCredentials.h"
#include "TovrandKit/Cloud/IceServer.h"
#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

using testing::deviceJson;
using testing::kNowMillis;
using testing::request;

// Keeps the code of each close() call and ignores everything else, so a test can tell both whether
// a socket was closed and how often.
class RecordingConnection final : public SignalingConnection {
 public:
  using SignalingConnection::SignalingConnection;
  void sendText(std::string) override {}
  void close(std::uint16_t code) override { closes.push_back(code); }
  void drop() override {}
  void freeze() override {}
  std::vector<std::uint16_t> closes;
};

class DeviceRoutesTest : public testing::CloudApiFixture {};

// What the host and the companion read: the kit's decoder takes every item, and the times stay
// integers as the store keeps them.
TEST_F(DeviceRoutesTest, DevicesAreListedInTheKitsFormWithIntegerTimesAndPresence) {
  api(true, false);
  auto [mac, bearer] = signIn("a@test", "mac-1", "mac");
  signIn("a@test", "phone-1", "phone");
  signIn("a@test", "tablet-1", "tablet");
  signIn("b@test", "phone-2", "phone");
  // The phone alone gets a last-seen time, half a second after the fixed clock, so its entry ends
  // in 500. The tablet has none, and its entry must leave the member out.
  store_->setLastSeen("phone-1", kNowMillis + 500);
  // Presence comes from the hub and not from the store: only the Mac has a connection attached, so
  // it alone is listed as online.
  ASSERT_TRUE(hub_.attach(std::make_shared<RecordingConnection>(mac.accountId, "mac-1")));

  auto reply = api_->handle(request("GET", "/v1/devices", {}, bearer));
  ASSERT_EQ(reply.status, 200);
  // The body is compared as text, which also fixes the order of the members, the order of the
  // devices and the absence of the other account's phone-2.
  EXPECT_EQ(reply.body,
            R"({"devices":[)"
            R"({"id":"mac-1","name":"n","kind":"mac","createdAt":1700000000000,"online":true},)"
            R"({"id":"phone-1","name":"n","kind":"phone","createdAt":1700000000000,)"
            R"("lastSeenAt":1700000000500,"online":false},)"
            R"({"id":"tablet-1","name":"n","kind":"tablet","createdAt":1700000000000,)"
            R"("online":false}]})");
  auto body = Json::parse(reply.body);
  for (const auto& item : body["devices"]) {
    EXPECT_TRUE(AccountDevice::fromJson(item)) << item.dump();
    // A time written as a floating-point number might still satisfy the decoder, so the JSON type
    // is checked separately.
    EXPECT_TRUE(item["createdAt"].is_number_integer()) << item.dump();
  }
}

TEST_F(DeviceRoutesTest, ADeviceOfAKindTheKitDoesNotKnowIsLeftOutOfTheList) {
  api(true, false);
  auto [mac, bearer] = signIn("a@test", "mac-1");
  // Only a store written by something else holds such a kind.
  ASSERT_TRUE(store_->registerDevice(
      "a@test", {"watch-1", "w", "watch", deviceJson("x")["publicKey"].get<std::string>()},
      kNowMillis));
  auto body = Json::parse(api_->handle(request("GET", "/v1/devices", {}, bearer)).body);
  // The unknown kind costs only its own entry: the request still succeeds and the Mac is still
  // listed.
  ASSERT_EQ(body["devices"].size(), 1u);
  EXPECT_EQ(body["devices"][0]["id"], "mac-1");
}

TEST_F(DeviceRoutesTest, IceServersAreTheStunServersThenOneTurnServerWithCredentialsForTheDevice) {
  CloudOptions options;
  options.dev = true;
  options.stunURLs = {"stun:127.0.0.1:3478", "stun:[::1]:3478"};
  api(options);
  auto [mac, bearer] = signIn("a@test", "mac-1");
  auto stunOnly = api_->handle(request("GET", "/v1/ice", {}, bearer));
  ASSERT_EQ(stunOnly.status, 200);
  EXPECT_EQ(stunOnly.body,
            R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]},{"urls":["stun:[::1]:3478"]}]})");

  options.turnURLs = {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"};
  options.turnSecret = "turn-secret";
  options.turnTtlSeconds = 600;
  // The API is set up again with TURN added. The bearer from the earlier sign-in is used once more
  // and has to be accepted still.
  api(options);
  auto reply = api_->handle(request("GET", "/v1/ice", {}, bearer));
  ASSERT_EQ(reply.status, 200);
  // The expected credentials come from the same function the route uses. What is tested is
  // therefore the secret, the device id and the expiry passed to it, here 1700000000 + 600
  // seconds, and not how a credential is computed.
  auto c = TurnCredentials::make("turn-secret", "mac-1", kNowMillis / 1000 + 600);
  EXPECT_EQ(reply.body, R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]},)"
                        R"({"urls":["stun:[::1]:3478"]},)"
                        R"({"urls":["turn:127.0.0.1:3478?transport=udp",)"
                        R"("turn:127.0.0.1:3478?transport=tcp"],"username":")" +
                            c.username + R"(","credential":")" + c.credential + R"("}]})");
  auto body = Json::parse(reply.body);
  for (const auto& item : body["iceServers"]) {
    EXPECT_TRUE(IceServer::fromJson(item)) << item.dump();
  }
}

TEST_F(DeviceRoutesTest, RemovingADeviceOrTheAccountClosesTheirSocketsAsRevoked) {
  api(true, false);
  auto [mac, macBearer] = signIn("a@test", "mac-1");
  auto [phone, phoneBearer] = signIn("a@test", "phone-1", "phone");
  auto [stranger, strangerBearer] = signIn("b@test", "phone-2", "phone");
  // One socket for each device: two in the account under test and one in another account that
  // nothing here may touch.
  auto macSocket = std::make_shared<RecordingConnection>(mac.accountId, "mac-1");
  auto phoneSocket = std::make_shared<RecordingConnection>(phone.accountId, "phone-1");
  auto strangerSocket = std::make_shared<RecordingConnection>(stranger.accountId, "phone-2");
  for (const auto& socket : {macSocket, phoneSocket, strangerSocket}) {
    ASSERT_TRUE(hub_.attach(socket));
  }

  // The device exists but belongs to another account, so the answer is the same 404 as for an
  // unknown id.
  EXPECT_EQ(api_->handle(request("DELETE", "/v1/devices/phone-2", {}, macBearer)).status, 404);
  EXPECT_EQ(api_->handle(request("DELETE", "/v1/devices/phone-1", {}, macBearer)).status, 204);
  // Comparing the whole list shows that there was exactly one close and that it carried the
  // revoked code.
  EXPECT_EQ(phoneSocket->closes, std::vector<std::uint16_t>{SignalingHub::kRevokedCode});
  // Removing the phone also ends its access token, not only its socket.
  EXPECT_EQ(api_->handle(request("GET", "/v1/devices", {}, phoneBearer)).status, 401);

  EXPECT_EQ(api_->handle(request("DELETE", "/v1/account", {}, macBearer)).status, 204);
  // The single entry also shows that removing the phone earlier left the Mac's socket open.
  EXPECT_EQ(macSocket->closes, std::vector<std::uint16_t>{SignalingHub::kRevokedCode});
  EXPECT_TRUE(strangerSocket->closes.empty());
  EXPECT_FALSE(store_->device("mac-1"));
  EXPECT_TRUE(store_->device("phone-2"));
}

TEST_F(DeviceRoutesTest, EveryResourceWantsAnAccessTokenAndItsOwnMethod) {
  api(true, false);
  auto [mac, bearer] = signIn("a@test", "mac-1");
  struct Case {
    const char* method;
    const char* target;
    bool authorized;
    int status;
  };
  // The first four rows use the right method with a bad token, the next four a wrong method with a
  // good token. The last two are a path that only resembles a device path and a device that does
  // not exist, both answered with 404.
  const Case cases[] = {
      {"GET", "/v1/devices", false, 401},    {"GET", "/v1/ice", false, 401},
      {"DELETE", "/v1/account", false, 401}, {"DELETE", "/v1/devices/mac-1", false, 401},
      {"POST", "/v1/devices", true, 405},    {"GET", "/v1/devices/mac-1", true, 405},
      {"POST", "/v1/ice", true, 405},        {"GET", "/v1/account", true, 405},
      {"GET", "/v1/devicesX", true, 404},    {"DELETE", "/v1/devices/nobody", true, 404},
  };
  for (const auto& c : cases) {
    auto reply = api_->handle(request(c.method, c.target, {}, c.authorized ? bearer : "Bearer x"));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
  }
  // The table includes unauthorized deletions of this device and of its account, so its survival
  // shows that they were refused before they had any effect.
  EXPECT_TRUE(store_->device("mac-1"));
}

TEST(DeviceRoutes, ASignInsDeviceIsTheKitsDeviceInfoWithAnIdNameAndKeyTheAccountTakes) {
  // Builds a sign-in body from a valid device after applying one edit, so a refusal can be put
  // down to that edit.
  auto device = [](auto edit) {
    auto json = deviceJson("mac-1");
    edit(json);
    return Json{{"device", json}};
  };
  // One byte over each limit. The table also has an id of exactly the permitted length, which must
  // pass.
  const std::string longId(DeviceRoutes::kMaxDeviceIdBytes + 1, 'a');
  const std::string longName(DeviceRoutes::kMaxNameBytes + 1, 'n');
  struct Case {
    const char* name;
    Json body;
    std::optional<std::string> kind;  // none: refused
  };
  // Kinds are matched letter for letter, so "Phone" is refused just like "watch". The compressed
  // key is valid base64 but decodes to 33 bytes instead of 65, while "not*base64" already fails in
  // decoding.
  const Case cases[] = {
      {"a mac", device([](Json&) {}), "mac"},
      {"a phone", device([](Json& d) { d["kind"] = "phone"; }), "phone"},
      {"a tablet", device([](Json& d) { d["kind"] = "tablet"; }), "tablet"},
      {"the longest id",
       device([](Json& d) { d["id"] = std::string(DeviceRoutes::kMaxDeviceIdBytes, 'a'); }), "mac"},
      {"a kind in other letters", device([](Json& d) { d["kind"] = "Phone"; }), std::nullopt},
      {"an unknown kind", device([](Json& d) { d["kind"] = "watch"; }), std::nullopt},
      {"no kind", device([](Json& d) { d.erase("kind"); }), std::nullopt},
      {"an id with a slash", device([](Json& d) { d["id"] = "a/b"; }), std::nullopt},
      {"an empty id", device([](Json& d) { d["id"] = ""; }), std::nullopt},
      {"a long id", device([&](Json& d) { d["id"] = longId; }), std::nullopt},
      {"a long name", device([&](Json& d) { d["name"] = longName; }), std::nullopt},
      {"a compressed key", device([](Json& d) { d["publicKey"] = Base64::encode(Bytes(33, 2)); }),
       std::nullopt},
      {"a key not in base64", device([](Json& d) { d["publicKey"] = "not*base64"; }), std::nullopt},
      {"a device that is no object", Json{{"device", "mac-1"}}, std::nullopt},
      {"no device", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = DeviceRoutes::readDevice(c.body);
    // Stops at the first row whose outcome differs; the name tells which one it was.
    ASSERT_EQ(read.has_value(), c.kind.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(read->kind, *c.kind) << c.name;
      // The key has to come back as the very text that was sent, not decoded or encoded anew.
      EXPECT_EQ(read->publicKey, c.body["device"]["publicKey"].get<std::string>()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ombrel::cloud
