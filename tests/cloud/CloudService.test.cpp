// The reference cloud's answers, good and hostile, checked against a real process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"

namespace ombrel::test {
namespace {

// Tells apart three outcomes: no reply at all gives "transport", a body with an "error" field
// gives that code, and everything else gives "". Parsing runs with exceptions off, so a body that
// is not JSON becomes a discarded value, fails is_object() and ends as "" instead of throwing.
std::string errorCode(const HttpResult& reply) {
  if (!reply) return "transport";
  auto json = Json::parse(reply->body, nullptr, false);
  return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
}

// Covers the options these tests vary. An empty `data` path asks for a fresh folder that goes with
// the process; a given one outlives it, which the restart test needs.
CloudProcess::Options options(bool dev, bool testControl, std::vector<std::string> extra = {},
                              std::filesystem::path data = {}) {
  CloudProcess::Options o;
  o.dev = dev;
  o.testControl = testControl;
  o.extraArguments = std::move(extra);
  o.dataFolder = std::move(data);
  return o;
}

// GoogleTest builds a new fixture for each test, so each one talks to its own process and empty
// store, and ids such as "mac-1" can be reused freely between tests. The queue and the session are
// shared by the sockets a test opens.
class CloudServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud_ = CloudProcess::start(); }
  // Starts the handshake and returns the client. Tests then read the first frame, a
  // presence_snapshot, before they rely on the device being online. The client refers to the
  // fixture's queue, so it has to go before the fixture does, as a local of the test body will.
  std::unique_ptr<SocketClient> connect(const SignedIn& device) {
    auto client = std::make_unique<SocketClient>(queue_, session_);
    client->open(cloud_->url(), device.deviceId, device.accessToken);
    return client;
  }

  std::unique_ptr<CloudProcess> cloud_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
};

// The body is kept as raw text, not as Json, so that a case can also hold something that does not
// parse.
struct BadBody {
  const char* name;
  std::string body;
};

TEST_F(CloudServiceTest, SignInRefusesMalformedBodiesWithBadRequest) {
  auto key = fakePublicKey();
  // Gives a device that is complete apart from the three fields passed in, so a case can spoil one
  // of them and leave nothing else to blame for the refusal.
  auto device = [&](const std::string& id, const std::string& kind, const std::string& pk) {
    return Json{{"id", id}, {"name", "n"}, {"kind", kind}, {"publicKey", pk}};
  };
  // The cases go from the outside in: the text, its top-level type, missing fields, then the value
  // of one field. "BAAA" is proper base64, but four characters give only three bytes where an
  // uncompressed P-256 point takes 65, so it tests the length check and "!!" the decoding.
  const BadBody cases[] = {
      {"not json", "{"},
      {"array", "[]"},
      {"no email", Json{{"device", device("d", "phone", key)}}.dump()},
      {"no device", Json{{"email", "a@b.c"}}.dump()},
      {"email not an address", Json{{"email", "abc"}, {"device", device("d", "mac", key)}}.dump()},
      {"unknown kind", Json{{"email", "a@b.c"}, {"device", device("d", "watch", key)}}.dump()},
      {"key not base64", Json{{"email", "a@b.c"}, {"device", device("d", "mac", "!!")}}.dump()},
      {"short key", Json{{"email", "a@b.c"}, {"device", device("d", "mac", "BAAA")}}.dump()},
      {"id with a slash", Json{{"email", "a@b.c"}, {"device", device("a/b", "mac", key)}}.dump()},
      {"empty id", Json{{"email", "a@b.c"}, {"device", device("", "mac", key)}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = cloud_->request("POST", "/v1/auth/dev", c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(errorCode(reply), "bad_request");
  }
  // 200 * 1024 is 204800 bytes, and they are not JSON either. Getting 413 and not 400 shows that
  // the size is judged before the content.
  auto huge = cloud_->request("POST", "/v1/auth/dev", std::string(200 * 1024, 'x'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
}

TEST_F(CloudServiceTest, SignInIssuesTokensAndRefusesAnotherAccountsDeviceOrAnotherKey) {
  auto reply = cloud_->request("POST", "/v1/auth/dev", signInBody("one@test", "dev-1", "mac"));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  auto tokens = Json::parse(reply->body);
  EXPECT_EQ(tokens["deviceId"], "dev-1");
  EXPECT_EQ(tokens["expiresIn"], 3600);
  EXPECT_FALSE(tokens["accessToken"].get<std::string>().empty());
  // The two tokens must differ because they are not interchangeable: other tests here expect a
  // refresh token to be refused as a bearer token.
  EXPECT_NE(tokens["accessToken"], tokens["refreshToken"]);

  // Signing in again from the same device and account is fine and keeps the account.
  auto again = cloud_->request("POST", "/v1/auth/dev", signInBody("one@test", "dev-1", "mac"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Json::parse(again->body)["accountId"], tokens["accountId"]);

  // The two conflicts are told apart by what changes. Here the id comes with a different account,
  // and below it comes with the right account but a different key. Both give 409, so the error
  // code is what a client has to look at.
  auto elsewhere = cloud_->request("POST", "/v1/auth/dev", signInBody("two@test", "dev-1", "mac"));
  EXPECT_EQ(elsewhere->status, 409);
  EXPECT_EQ(errorCode(elsewhere), "device_owned_elsewhere");
  auto otherKey =
      cloud_->request("POST", "/v1/auth/dev", signInBody("one@test", "dev-1", "mac", 'z'));
  EXPECT_EQ(otherKey->status, 409);
  EXPECT_EQ(errorCode(otherKey), "key_mismatch");
}

TEST_F(CloudServiceTest, AppleSignInRefusesWhatIsNotAVerifiedTokenAndUnknownPathsAreNotFound) {
  // Starts from a complete developer sign-in body and swaps the email for a token and a nonce.
  // With the device part in order, the 401 can only be about the token, while the second request
  // lacks the token field altogether and is a plain 400.
  auto body = Json::parse(signInBody("a@test", "d"));
  body.erase("email");
  body["identityToken"] = "x";
  body["nonce"] = "n";
  auto apple = cloud_->request("POST", "/v1/auth/apple", body.dump());
  EXPECT_EQ(apple->status, 401);
  EXPECT_EQ(errorCode(apple), "invalid_token");
  auto noToken = cloud_->request("POST", "/v1/auth/apple", R"({"device":{}})");
  EXPECT_EQ(noToken->status, 400);
  EXPECT_EQ(errorCode(noToken), "bad_request");
  auto unknown = cloud_->request("GET", "/v2/nothing");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(errorCode(unknown), "not_found");
}

TEST(CloudServiceOptions, DeveloperSignInAndTestControlAreOffUnlessAsked) {
  // Neither flag is passed. The answer is the same 404 as for a path that does not exist, so the
  // service does not reveal that such endpoints can be turned on.
  auto cloud = CloudProcess::start(options(false, false));
  auto dev = cloud->request("POST", "/v1/auth/dev", signInBody("a@test", "d"));
  EXPECT_EQ(dev->status, 404);
  EXPECT_EQ(errorCode(dev), "not_found");
  EXPECT_EQ(cloud->request("GET", "/_test/stats")->status, 404);
  EXPECT_EQ(cloud->request("POST", "/_test/close?deviceId=d&code=4000")->status, 404);
}

// Each case turns on one flag only, so the message found is the one that belongs to that flag.
struct ListenCase {
  bool dev;
  bool testControl;
  const char* refusal;
};

TEST(CloudServiceOptions, DeveloperSignInAndTestControlAreRefusedOnANonLoopbackAddress) {
  const ListenCase cases[] = {
      {true, false, "--dev is only allowed on a loopback address"},
      {false, true, "--test-control is only allowed on a loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    try {
      // A refusal at startup reaches the test as a runtime_error from start(), and its text has to
      // contain the service's own message. Should the service start after all, the returned
      // process is dropped at once and the next line records the failure.
      CloudProcess::start(options(c.dev, c.testControl, {"--listen", "0.0.0.0:0"}));
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST_F(CloudServiceTest, RefreshTokensRotateAndAUsedOneIsRefused) {
  auto device = signIn(*cloud_, "a@test", "dev-a");
  // The same body is sent twice. The first use spends the token and the second must fail, although
  // nothing in the request has changed.
  auto body = Json{{"refreshToken", device.refreshToken}}.dump();
  auto first = cloud_->request("POST", "/v1/auth/refresh", body);
  ASSERT_EQ(first->status, 200);
  auto fresh = Json::parse(first->body);
  EXPECT_NE(fresh["refreshToken"], device.refreshToken);
  auto reused = cloud_->request("POST", "/v1/auth/refresh", body);
  EXPECT_EQ(reused->status, 401);
  EXPECT_EQ(cloud_->request("POST", "/v1/auth/refresh", R"({"refreshToken":"nope"})")->status, 401);
  EXPECT_EQ(cloud_->request("POST", "/v1/auth/refresh", "{}")->status, 400);
  // This comes after the spent token was tried again, so it also shows that a refused reuse leaves
  // the tokens from the first refresh working.
  auto list =
      cloud_->request("GET", "/v1/devices", std::nullopt, fresh["accessToken"].get<std::string>());
  EXPECT_EQ(list->status, 200);
}

TEST_F(CloudServiceTest, AuthorizedRequestsRefuseMissingUnknownAndExpiredTokens) {
  auto device = signIn(*cloud_, "a@test", "dev-a");
  EXPECT_EQ(cloud_->request("GET", "/v1/devices")->status, 401);
  EXPECT_EQ(cloud_->request("GET", "/v1/devices", std::nullopt, "forged")->status, 401);
  // A refresh token is known to the service, yet it does not authorize requests. It is good only
  // for the refresh endpoint.
  EXPECT_EQ(cloud_->request("GET", "/v1/devices", std::nullopt, device.refreshToken)->status, 401);
  // Test control ends the access token's life at once, so the test need not wait out the 3600
  // seconds stated at sign-in.
  ASSERT_TRUE(cloud_->control("expire?deviceId=dev-a"));
  auto expired = cloud_->request("GET", "/v1/devices", std::nullopt, device.accessToken);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(errorCode(expired), "unauthorized");
}

TEST_F(CloudServiceTest, DevicesAreListedWithTimesAndPresenceAndRemovedWithTheirSocket) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud_, "a@test", "phone-1");
  auto stranger = signIn(*cloud_, "b@test", "phone-2");

  // Only the phone opens a socket. Waiting for its snapshot makes sure the service has attached it
  // before the list is read; otherwise "online" would depend on timing.
  auto phoneSocket = connect(phone);
  ASSERT_EQ(phoneSocket->next()["type"], "presence_snapshot");
  auto list =
      Json::parse(cloud_->request("GET", "/v1/devices", std::nullopt, mac.accessToken)->body);
  // Two entries, not three: the device of b@test is left out.
  ASSERT_EQ(list["devices"].size(), 2u);
  for (auto& d : list["devices"]) {
    EXPECT_TRUE(d["createdAt"].is_number());
    // Compares the flag with whether this is the phone. The mac has made HTTP requests only, and
    // they count neither as being online nor as being seen, so lastSeenAt is missing for both
    // devices.
    EXPECT_EQ(d["online"], d["id"] == "phone-1");
    EXPECT_FALSE(d.contains("lastSeenAt"));
  }

  // Another account's device is not found, and stays.
  auto foreign = cloud_->request("DELETE", "/v1/devices/phone-2", std::nullopt, mac.accessToken);
  EXPECT_EQ(foreign->status, 404);
  EXPECT_EQ(errorCode(foreign), "not_found");
  EXPECT_EQ(cloud_->request("GET", "/v1/devices", std::nullopt, stranger.accessToken)->status, 200);

  // A device may remove another one of its own account: the mac's token is used to delete the
  // phone.
  auto removed = cloud_->request("DELETE", "/v1/devices/phone-1", std::nullopt, mac.accessToken);
  EXPECT_EQ(removed->status, 204);
  ASSERT_TRUE(phoneSocket->waitEnded());
  // Removal reaches everything the phone holds. Its open socket ends with 4401, and the checks
  // below expect both its access token and its refresh token to be refused.
  EXPECT_EQ(phoneSocket->task().closeCode(), 4401);
  EXPECT_EQ(cloud_->request("GET", "/v1/devices", std::nullopt, phone.accessToken)->status, 401);
  auto refreshed = cloud_->request("POST", "/v1/auth/refresh",
                                   Json{{"refreshToken", phone.refreshToken}}.dump());
  EXPECT_EQ(refreshed->status, 401);
  list = Json::parse(cloud_->request("GET", "/v1/devices", std::nullopt, mac.accessToken)->body);
  EXPECT_EQ(list["devices"].size(), 1u);
}

TEST_F(CloudServiceTest, LastSeenIsSetWhenASocketCloses) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto socket = connect(mac);
  ASSERT_EQ(socket->next()["type"], "presence_snapshot");
  // The client's close and the service's record of it happen at different times, so the list is
  // asked for repeatedly until both changes show. If they never do, the wait runs out and the two
  // expectations below fail on the last list read.
  socket->close(1000);
  Json device;
  queue_.waitUntil([&] {
    auto list =
        Json::parse(cloud_->request("GET", "/v1/devices", std::nullopt, mac.accessToken)->body);
    device = list["devices"][0];
    return device.contains("lastSeenAt") && device["online"] == false;
  });
  EXPECT_TRUE(device["lastSeenAt"].is_number());
  EXPECT_EQ(device["online"], false);
}

TEST_F(CloudServiceTest, DeletingTheAccountClosesEverySocketAndFreesTheDeviceIds) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud_, "a@test", "phone-1");
  auto macSocket = connect(mac);
  ASSERT_EQ(macSocket->next()["type"], "presence_snapshot");
  auto phoneSocket = connect(phone);
  ASSERT_EQ(phoneSocket->next()["type"], "presence_snapshot");
  // One device's token is enough to delete the whole account, so the phone's socket has to end as
  // well, not just that of the device that asked.
  EXPECT_EQ(cloud_->request("DELETE", "/v1/account", std::nullopt, mac.accessToken)->status, 204);
  ASSERT_TRUE(macSocket->waitEnded());
  ASSERT_TRUE(phoneSocket->waitEnded());
  EXPECT_EQ(macSocket->task().closeCode(), 4401);
  EXPECT_EQ(phoneSocket->task().closeCode(), 4401);
  EXPECT_EQ(cloud_->request("GET", "/v1/devices", std::nullopt, mac.accessToken)->status, 401);
  // The ids may now join another account.
  EXPECT_EQ(cloud_->request("POST", "/v1/auth/dev", signInBody("b@test", "mac-1"))->status, 200);
}

TEST_F(CloudServiceTest, IceListIsEmptyWhenNoneIsConfigured) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto reply = cloud_->request("GET", "/v1/ice", std::nullopt, mac.accessToken);
  ASSERT_EQ(reply->status, 200);
  // The field is present with an empty array, so a client can read it the same way whether or not
  // servers are configured.
  EXPECT_EQ(Json::parse(reply->body), Json::parse(R"({"iceServers":[]})"));
}

TEST(CloudServiceIce, TurnCredentialsAreTimeLimitedAndNamedAfterTheDevice) {
  auto cloud = CloudProcess::start(options(true, true,
                                           {"--stun", "stun:127.0.0.1:3478", "--turn-url",
                                            "turn:127.0.0.1:3478", "--turn-secret", "s3cret"}));
  auto mac = signIn(*cloud, "a@test", "mac-1", "mac");
  auto ice = Json::parse(cloud->request("GET", "/v1/ice", std::nullopt, mac.accessToken)->body);
  ASSERT_EQ(ice["iceServers"].size(), 2u);
  EXPECT_EQ(ice["iceServers"][0], Json::parse(R"({"urls":["stun:127.0.0.1:3478"]})"));
  auto turn = ice["iceServers"][1];
  EXPECT_EQ(turn["urls"], Json::parse(R"(["turn:127.0.0.1:3478"])"));
  auto username = turn["username"].get<std::string>();
  // The name has the form "<expiry>:<device id>", with the expiry in Unix seconds. For
  // "1700000000:mac-1" the colon is at index 10, the part after it is "mac-1", and the part before
  // it converts to the number checked against the clock.
  auto colon = username.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(username.substr(colon + 1), "mac-1");
  auto expiry = std::stoll(username.substr(0, colon));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_GT(expiry, now);
  // The credential must still be valid and may last a day at most. The five seconds are slack
  // between the service's reading of the clock and this one.
  EXPECT_LE(expiry, now + 24 * 3600 + 5);
  // Twenty bytes is the size of an HMAC-SHA1 result. The test that takes the secret from a file or
  // the environment recomputes the value itself.
  EXPECT_EQ(Base64::decode(turn["credential"].get<std::string>())->size(), 20u);
  EXPECT_EQ(cloud->log().find("s3cret"), std::string::npos);
}

TEST_F(CloudServiceTest, ALockedDatabaseFailsSingleRequestsAndTheServiceAnswersAgainAfterwards) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud_, "a@test", "phone-1");
  auto macSocket = connect(mac);
  ASSERT_EQ(macSocket->next()["type"], "presence_snapshot");
  auto phoneSocket = connect(phone);
  ASSERT_EQ(phoneSocket->next()["type"], "presence_snapshot");
  // Takes the phone's "online" frame off the mac's socket, so that the next frame read from it is
  // the "offline" one caused further down.
  ASSERT_EQ(macSocket->next()["online"], true);

  sqlite3* db = nullptr;
  // Opens the service's own database file through a second connection and holds an exclusive
  // transaction on it, so writes by the service meet a real SQLite lock and not a simulated error.
  ASSERT_EQ(sqlite3_open((cloud_->dataFolder() / "cloud.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // A lock held elsewhere is a store busy for now: try again later.
  auto refused = cloud_->request("POST", "/v1/auth/dev", signInBody("a@test", "tablet-1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(errorCode(refused), "unavailable");
  // The socket's last-seen time cannot be written as it ends.
  phoneSocket->close(1000);
  // The others must hear that the phone left even though its last-seen time could not be stored:
  // presence does not wait on the write. The list is then expected to answer 200 with the lock
  // still held.
  EXPECT_EQ(macSocket->next(),
            Json::parse(R"({"type":"presence","deviceId":"phone-1","online":false})"));
  auto list = cloud_->request("GET", "/v1/devices", std::nullopt, mac.accessToken);
  ASSERT_TRUE(list) << cloud_->log();
  EXPECT_EQ(list->status, 200);
  // The transaction wrote nothing, so rolling it back only releases the lock.
  EXPECT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // The very request that got 503 now succeeds, so the refused attempt left nothing half done that
  // would block this device id.
  EXPECT_EQ(cloud_->request("POST", "/v1/auth/dev", signInBody("a@test", "tablet-1"))->status, 200);
  phoneSocket = connect(phone);
  // Finding mac-1 in the snapshot shows that its socket stayed attached through the whole episode.
  EXPECT_EQ(phoneSocket->next(), Json::parse(R"({"type":"presence_snapshot","online":["mac-1"]})"));
  EXPECT_FALSE(macSocket->ended());
  // The lost write is not silent: the log names the device and passes on SQLite's own reason.
  EXPECT_NE(cloud_->log().find("socket phone-1 last seen not saved: database is locked"),
            std::string::npos);
}

TEST_F(CloudServiceTest, ADeviceRemovedDuringItsHandshakeIsClosedAsRevokedAndNeverAttached) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud_, "a@test", "phone-1");
  auto macSocket = connect(mac);
  ASSERT_EQ(macSocket->next()["type"], "presence_snapshot");
  // The phone's handshake is admitted and then held back; the removal lands while it is. The
  // upgrade and the requests that read the count may be served by different I/O threads.
  ASSERT_TRUE(cloud_->control("hold?path=/v1/ws&ms=2000"));
  auto phoneSocket = connect(phone);
  // The mac's finished handshake is the first and the phone's is the second. The removal must wait
  // for this count, because a handshake arriving after it would be refused by its token with 401
  // and never reach the case under test.
  ASSERT_TRUE(eventually(queue_, [&] { return cloud_->stats()["handshakes"] == 2; }));
  EXPECT_EQ(cloud_->request("DELETE", "/v1/devices/phone-1", std::nullopt, mac.accessToken)->status,
            204);
  ASSERT_TRUE(phoneSocket->waitEnded());
  EXPECT_EQ(phoneSocket->task().closeCode(), 4401);
  // Only the mac is attached. The silence checked next backs this up: had the phone been attached
  // even briefly, the mac would have been sent a presence frame. next() gives null when nothing
  // arrives in time.
  EXPECT_EQ(cloud_->stats()["sockets"], 1);
  EXPECT_TRUE(macSocket->next(std::chrono::milliseconds(300)).is_null());
}

// The token is sent as it stands, and nullopt opens the socket without one. The status is the HTTP
// answer to the handshake, since a refused socket never gets as far as a close code.
struct HandshakeCase {
  const char* name;
  std::optional<std::string> token;  // "A" / "B": that device's token
  int status;
};

TEST_F(CloudServiceTest, HandshakesAreRefusedWith401WithoutAValidTokenAnd403ForAnotherDevice) {
  auto a = signIn(*cloud_, "a@test", "dev-a");
  auto b = signIn(*cloud_, "a@test", "dev-b");
  const HandshakeCase cases[] = {
      {"no token", std::nullopt, 401},
      {"unknown token", "forged", 401},
      {"refresh token", a.refreshToken, 401},
      {"another device's token", b.accessToken, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketClient client(queue_, session_);
    // All cases ask to connect as dev-a, so only the token differs. 401 means the token itself is
    // no good; 403 means it is valid but belongs to a different device, even one of the same
    // account.
    client.open(cloud_->url(), "dev-a", c.token);
    ASSERT_TRUE(client.waitEnded());
    EXPECT_EQ(client.task().httpStatus(), c.status);
  }
  ASSERT_TRUE(cloud_->control("expire?deviceId=dev-a"));
  SocketClient expired(queue_, session_);
  // The right token for the right device is refused once it has expired, so the handshake checks
  // the lifetime and not only the owner.
  expired.open(cloud_->url(), "dev-a", a.accessToken);
  ASSERT_TRUE(expired.waitEnded());
  EXPECT_EQ(expired.task().httpStatus(), 401);
}

TEST_F(CloudServiceTest, ASecondConnectionOfTheSameDeviceClosesTheFirstWith4000) {
  auto a = signIn(*cloud_, "a@test", "dev-a");
  auto b = signIn(*cloud_, "a@test", "dev-b");
  auto watcher = connect(b);
  ASSERT_EQ(watcher->next()["type"], "presence_snapshot");
  auto first = connect(a);
  ASSERT_EQ(first->next()["type"], "presence_snapshot");
  // Clears the "online" frame for dev-a from the watcher. Without this, the silence checked at the
  // end would be broken by an old frame.
  ASSERT_EQ(watcher->next()["online"], true);
  auto second = connect(a);
  // The snapshot lists the other devices only. dev-a is not named, although its earlier socket was
  // attached until this one took over.
  ASSERT_EQ(second->next(), Json::parse(R"({"type":"presence_snapshot","online":["dev-b"]})"));
  ASSERT_TRUE(first->waitEnded());
  EXPECT_EQ(first->task().closeCode(), 4000);
  // The device never went offline for the others.
  EXPECT_TRUE(watcher->next(std::chrono::milliseconds(300)).is_null());
}

TEST_F(CloudServiceTest, FramesAreRelayedWithinTheAccountWithTheSenderSetByTheService) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud_, "a@test", "phone-1");
  // Signed in but never connected: a device the account knows and that is offline, for the list of
  // unreachable targets below.
  signIn(*cloud_, "a@test", "tablet-offline", "tablet");
  auto stranger = signIn(*cloud_, "b@test", "phone-x");

  auto macSocket = connect(mac);
  EXPECT_EQ(macSocket->next(), Json::parse(R"({"type":"presence_snapshot","online":[]})"));
  auto strangerSocket = connect(stranger);
  ASSERT_EQ(strangerSocket->next()["type"], "presence_snapshot");
  auto phoneSocket = connect(phone);
  EXPECT_EQ(phoneSocket->next(), Json::parse(R"({"type":"presence_snapshot","online":["mac-1"]})"));
  EXPECT_EQ(macSocket->next(),
            Json::parse(R"({"type":"presence","deviceId":"phone-1","online":true})"));

  // The sender puts in a "from" of its own. The service must overwrite it, so the mac sees
  // "phone-1", while the payload passes through unchanged.
  phoneSocket->send(
      R"({"to":"mac-1","type":"connect_request","from":"forged","payload":{"body":"b","sig":"s"}})");
  EXPECT_EQ(macSocket->next(), Json::parse(R"({"from":"phone-1","type":"connect_request",
                                               "payload":{"body":"b","sig":"s"}})"));
  // A frame without a payload is still valid. The receiver gets an explicit null, so the field is
  // there in either case.
  phoneSocket->send(R"({"to":"mac-1","type":"x"})");
  EXPECT_EQ(macSocket->next(), Json::parse(R"({"from":"phone-1","type":"x","payload":null})"));

  // Offline, unknown and another account's device: one and the same answer.
  for (const char* to : {"tablet-offline", "nobody", "phone-x"}) {
    SCOPED_TRACE(to);
    phoneSocket->send(Json{{"to", to}, {"type", "x"}, {"payload", 1}}.dump());
    // With one answer for all three, a sender cannot find out whether an id exists in some other
    // account. The stranger's socket is checked afterwards to make sure that nothing was delivered
    // to it.
    EXPECT_EQ(phoneSocket->next(), Json::parse(R"({"type":"error","code":"peer_offline"})"));
  }
  EXPECT_TRUE(strangerSocket->next(std::chrono::milliseconds(200)).is_null());

  // In order: text that does not parse, JSON that is not an object, no target, no type, a target
  // that is not a string, and an empty type.
  for (const char* bad : {"not json", "[]", R"({"type":"x"})", R"({"to":"mac-1"})",
                          R"({"to":5,"type":"x"})", R"({"to":"mac-1","type":""})"}) {
    SCOPED_TRACE(bad);
    phoneSocket->send(bad);
    EXPECT_EQ(phoneSocket->next(), Json::parse(R"({"type":"error","code":"bad_frame"})"));
  }
  // The payload alone is 262144 bytes, so the frame as a whole is larger still. It is answered
  // with an error and not by closing the socket, unlike a receiver that falls behind.
  Json big{{"to", "mac-1"}, {"type", "x"}, {"payload", std::string(256 * 1024, 'a')}};
  phoneSocket->send(big.dump());
  EXPECT_EQ(phoneSocket->next(), Json::parse(R"({"type":"error","code":"too_large"})"));
  // The socket stays usable after each refusal.
  phoneSocket->send(R"({"to":"mac-1","type":"after","payload":[]})");
  EXPECT_EQ(macSocket->next()["type"], "after");

  phoneSocket->close(1000);
  EXPECT_EQ(macSocket->next(),
            Json::parse(R"({"type":"presence","deviceId":"phone-1","online":false})"));
}

TEST(CloudServiceLiveness, DeadSocketsAreFoundByPingAndDroppedWhileLiveOnesStay) {
  // The idle timeout is cut to one second so that the ping, the missing answer and the drop all
  // fit in a short test.
  auto cloud = CloudProcess::start(options(true, true, {"--idle-timeout", "1"}));
  auto silent = signIn(*cloud, "a@test", "silent");
  auto live = signIn(*cloud, "a@test", "live");
  ManualMainQueue queue;
  SocketClient liveSocket(queue, HttpSession::create());
  liveSocket.open(cloud->url(), "live", live.accessToken);
  ASSERT_EQ(liveSocket.next()["type"], "presence_snapshot");
  // This client completes the handshake and then never answers, so a ping is the only way to find
  // out that it is dead: its TCP connection stays open the whole time.
  int fd = openSilentSocket(cloud->url(), "silent", silent.accessToken);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(liveSocket.next(),
            Json::parse(R"({"type":"presence","deviceId":"silent","online":true})"));
  // The wait is five seconds, several times the idle timeout, because the drop comes only after a
  // ping has gone unanswered.
  EXPECT_EQ(liveSocket.next(std::chrono::seconds(5)),
            Json::parse(R"({"type":"presence","deviceId":"silent","online":false})"));
  // The live socket answered the service's pings throughout.
  queue.waitUntil([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_FALSE(liveSocket.ended());
  EXPECT_EQ(cloud->stats()["sockets"], 1);
  ::close(fd);
}

TEST(CloudServicePersistence, AccountsDevicesAndTokensSurviveARestart) {
  // The test owns this folder. Passing it as the data folder keeps it when the first process
  // stops, and the test removes it at the end.
  auto data = makeScratchFolder("ombrel-cloud-data");
  SignedIn mac;
  {
    // The block ends the first process before the second one starts on the same files. The tokens
    // live on in `mac`, declared outside it.
    auto cloud = CloudProcess::start(options(true, true, {}, data));
    mac = signIn(*cloud, "a@test", "mac-1", "mac");
  }
  {
    auto cloud = CloudProcess::start(options(true, true, {}, data));
    auto list = cloud->request("GET", "/v1/devices", std::nullopt, mac.accessToken);
    ASSERT_EQ(list->status, 200);
    EXPECT_EQ(Json::parse(list->body)["devices"][0]["id"], "mac-1");
    // Both tokens have to survive the restart: the access token was used for the list above, and
    // the refresh token is spent here.
    auto refreshed =
        cloud->request("POST", "/v1/auth/refresh", Json{{"refreshToken", mac.refreshToken}}.dump());
    EXPECT_EQ(refreshed->status, 200);
  }
  std::filesystem::remove_all(data);
}

TEST_F(CloudServiceTest, TokensAreStoredOnlyAsHashesAndNeverLogged) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  auto phone = signIn(*cloud_, "a@test", "phone-1");
  auto socket = connect(mac);
  ASSERT_EQ(socket->next()["type"], "presence_snapshot");
  // Refreshing adds a second pair of tokens, so the search also covers the ones issued by rotation
  // and the one just spent.
  auto refreshed = cloud_->request("POST", "/v1/auth/refresh",
                                   Json{{"refreshToken", phone.refreshToken}}.dump());
  auto fresh = Json::parse(refreshed->body);
  cloud_->request("GET", "/v1/devices", std::nullopt, mac.accessToken);
  socket->close(1000);
  queue_.waitUntil([] { return false; }, std::chrono::milliseconds(200));

  // The log and the raw bytes of the files in the data folder go into one string. Reading the
  // files as bytes, not through SQLite, also covers whatever the database keeps in files beside
  // its main one.
  std::string everything = cloud_->log();
  for (auto& entry : std::filesystem::directory_iterator(cloud_->dataFolder())) {
    std::ifstream in(entry.path(), std::ios::binary);
    everything.append(std::istreambuf_iterator<char>(in), {});
  }
  // Shows that requests do get logged. Without this, an empty log would pass the search below for
  // the wrong reason.
  EXPECT_NE(cloud_->log().find("/v1/devices"), std::string::npos);
  for (const std::string& token :
       {mac.accessToken, mac.refreshToken, phone.accessToken, phone.refreshToken,
        fresh["accessToken"].get<std::string>(), fresh["refreshToken"].get<std::string>()}) {
    EXPECT_EQ(everything.find(token), std::string::npos);
  }
}

TEST_F(CloudServiceTest, ARefreshThatCannotIssueItsTokensKeepsTheOldRefreshTokenValid) {
  auto device = signIn(*cloud_, "a@test", "dev-a");
  auto body = Json{{"refreshToken", device.refreshToken}}.dump();
  // The store fails exactly where the new tokens are written, after the old one is consumed.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((cloud_->dataFolder() / "cloud.sqlite").c_str(), &db), SQLITE_OK);
  // The trigger makes each insert into the token table fail while other statements go on working.
  // A refresh therefore gets past the point where the old token is consumed and fails right after,
  // which is where a missing rollback would show.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER fail_token_writes BEFORE INSERT ON tokens"
                         " BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto failed = cloud_->request("POST", "/v1/auth/refresh", body);
  ASSERT_TRUE(failed);
  // A broken write is a 500, whereas the locked database in the earlier test gave 503 to say that
  // trying again makes sense.
  EXPECT_EQ(failed->status, 500);
  ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER fail_token_writes", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto retried = cloud_->request("POST", "/v1/auth/refresh", body);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, 200) << "the failed refresh spent the token";
  // Once a refresh has succeeded, the usual rule applies again: the same token does not work a
  // second time.
  EXPECT_EQ(cloud_->request("POST", "/v1/auth/refresh", body)->status, 401);
}

TEST_F(CloudServiceTest, ADeviceIdStaysBoundToItsFirstKeyAfterTheDeviceIsRemoved) {
  auto mac = signIn(*cloud_, "a@test", "mac-1", "mac");
  ASSERT_EQ(cloud_->request("DELETE", "/v1/devices/mac-1", std::nullopt, mac.accessToken)->status,
            204);
  // Anyone who knows the id (every paired phone does) cannot take it with a key of their own...
  auto taken = cloud_->request("POST", "/v1/auth/dev", signInBody("b@test", "mac-1", "mac", 'z'));
  // The answer is key_mismatch and not device_owned_elsewhere. The removed device belongs to no
  // account any more, but the id is still tied to its key.
  EXPECT_EQ(taken->status, 409);
  EXPECT_EQ(errorCode(taken), "key_mismatch");
  // ...so the device itself, with its key, signs in again.
  auto back = cloud_->request("POST", "/v1/auth/dev", signInBody("a@test", "mac-1", "mac"));
  EXPECT_EQ(back->status, 200) << back->body;
}

// Looks a field up without regard to case, as HTTP field names require, and returns the first
// match. No reply, no such field and an empty value all give "", so a test that expects a value
// fails in each of these cases.
std::string headerOf(const HttpResult& reply, const std::string& name) {
  if (!reply) return {};
  for (const auto& [key, value] : reply->headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

TEST_F(CloudServiceTest, AnswersThatCarryTokensMayNotBeCached) {
  auto device = signIn(*cloud_, "a@test", "dev-a");
  // The requests are made while the array is being filled, in the order written, and the loop only
  // looks at the stored replies.
  const std::pair<const char*, HttpResult> answers[] = {
      {"sign-in", cloud_->request("POST", "/v1/auth/dev", signInBody("a@test", "dev-b"))},
      {"refresh", cloud_->request("POST", "/v1/auth/refresh",
                                  Json{{"refreshToken", device.refreshToken}}.dump())},
      {"developer issuer", cloud_->request("POST", "/dev/token", R"({"email":"a@test"})")},
  };
  for (const auto& [name, reply] : answers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(headerOf(reply, "Cache-Control"), "no-store");
  }
}

// An empty contentType means the header is left out altogether, and a body of nullopt means none
// is sent, as for the GET requests.
struct LocalRequestCase {
  const char* name;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  std::string host;  // "PORT" becomes the service's port
  std::string contentType;
  int status;
};

TEST_F(CloudServiceTest, DeveloperAndTestRequestsMustNameThisMachineAndSendJson) {
  auto port = cloud_->url().substr(cloud_->url().rfind(':') + 1);
  auto signInJson = signInBody("a@test", "mac-1", "mac");
  const std::string authorize =
      "/dev/authorize?client_id=com.ombrel.signin&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb"
      "&response_type=code%20id_token&response_mode=form_post&scope=email&state=S";
  const std::string json = "application/json";
  // Two rules are tested separately. The Host must name loopback in one of its forms, or the
  // answer is the 404 of an unknown path; this stops a web page whose own name has been made to
  // resolve to 127.0.0.1. The body must be declared as JSON, or the answer is 415: browsers send
  // text and form posts to other origins without asking first, while JSON needs a preflight.
  const LocalRequestCase cases[] = {
      {"sign-in", "POST", "/v1/auth/dev", signInJson, "127.0.0.1:PORT", json, 200},
      {"sign-in to localhost", "POST", "/v1/auth/dev", signInJson, "localhost:PORT", json, 200},
      {"sign-in to ::1", "POST", "/v1/auth/dev", signInJson, "[::1]:PORT", json, 200},
      {"sign-in, JSON with a charset", "POST", "/v1/auth/dev", signInJson, "127.0.0.1:PORT",
       "Application/JSON; charset=utf-8", 200},
      {"sign-in through a rebound name", "POST", "/v1/auth/dev", signInJson, "rebound.example:PORT",
       json, 404},
      {"sign-in to a name that starts like loopback", "POST", "/v1/auth/dev", signInJson,
       "127.0.0.1.rebound.example", json, 404},
      {"sign-in as text", "POST", "/v1/auth/dev", signInJson, "127.0.0.1:PORT", "text/plain", 415},
      {"sign-in as a form", "POST", "/v1/auth/dev", signInJson, "127.0.0.1:PORT",
       "application/x-www-form-urlencoded", 415},
      {"token", "POST", "/dev/token", R"({"email":"a@test"})", "127.0.0.1:PORT", json, 200},
      {"token through a rebound name", "POST", "/dev/token", R"({"email":"a@test"})",
       "rebound.example", json, 404},
      {"token as text", "POST", "/dev/token", R"({"email":"a@test"})", "127.0.0.1:PORT",
       "text/plain;charset=UTF-8", 415},
      {"authorization page", "GET", authorize, std::nullopt, "127.0.0.1:PORT", "", 200},
      {"authorization page through a rebound name", "GET", authorize, std::nullopt,
       "rebound.example:PORT", "", 404},
      {"test control", "GET", "/_test/stats", std::nullopt, "localhost:PORT", "", 200},
      {"test control through a rebound name", "GET", "/_test/stats", std::nullopt,
       "rebound.example:PORT", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = c.host;
    // Puts the real port in place of the four letters, so "localhost:PORT" becomes
    // "localhost:40123". A host without the marker, such as "rebound.example", is sent unchanged.
    // Only the header varies; the connection itself goes to the service each time.
    if (auto at = host.find("PORT"); at != std::string::npos) host.replace(at, 4, port);
    HeaderFields headers{{"Host", host}};
    if (!c.contentType.empty()) headers.emplace_back("Content-Type", c.contentType);
    auto reply = cloud_->requestWith(c.method, c.path, headers, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
}

// The name also becomes part of the secret, so each source has a secret of its own and a value
// taken from the wrong place would give a different credential.
struct SecretSource {
  const char* name;
  bool inFile;  // else in the environment
};

TEST(CloudServiceIce, TheTurnSecretCanComeFromAFileOrTheEnvironment) {
  const SecretSource sources[] = {{"file", true}, {"environment", false}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    auto folder = makeScratchFolder("ombrel-turn");
    const std::string secret = std::string("s3cret-from-") + source.name;
    std::vector<std::string> args{"--turn-url", "turn:127.0.0.1:3478"};
    if (source.inFile) {
      // The file ends with a newline, as files written by hand tend to. The credential check below
      // uses the secret without it, so the service has to strip it before using the key.
      std::ofstream(folder / "turn-secret") << secret << "\n";
      args.insert(args.end(), {"--turn-secret-file", (folder / "turn-secret").string()});
    } else {
      ::setenv("OMBREL_TURN_SECRET", secret.c_str(), 1);
    }
    // The process gets its copy of the environment when it is started, so the variable can be
    // removed from the test right afterwards and does not leak into later tests.
    auto cloud = CloudProcess::start(options(true, true, args));
    ::unsetenv("OMBREL_TURN_SECRET");
    auto mac = signIn(*cloud, "a@test", "mac-1", "mac");
    auto ice = Json::parse(cloud->request("GET", "/v1/ice", std::nullopt, mac.accessToken)->body);
    // One entry, because no STUN address is given this time and the TURN server is the only one
    // listed.
    ASSERT_EQ(ice["iceServers"].size(), 1u);
    auto username = ice["iceServers"][0]["username"].get<std::string>();
    unsigned char mac1[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Computes the credential as a TURN server sharing the secret would: HMAC-SHA1 over the whole
    // username, expiry included, with the secret as the key. The buffer fits the largest digest
    // OpenSSL has, and `length` says how much of it was filled, here 20 bytes.
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac1, &length);
    EXPECT_EQ(ice["iceServers"][0]["credential"],
              Base64::encode(std::span<const std::uint8_t>(mac1, length)));
    EXPECT_EQ(cloud->log().find(secret), std::string::npos);
    std::filesystem::remove_all(folder);
  }
}

// Whether the service ends the connection (end of stream or a reset) within `timeout`.
bool endedByService(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as still open. So does a connection that was never made: poll() skips a
  // negative descriptor, waits out the timeout and returns 0.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // Once poll() reports the socket readable, 0 means an orderly end and -1 a reset. A byte that
  // can be read means the service is still talking.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The status of one request sent by hand from `source`, or 0 when there is no answer.
int statusFrom(const std::string& url, const char* source) {
  // The request carries no token, so 401 is the answer of a service that accepted the connection
  // and handled it. Callers take 401 as "served" and 0 as "turned away".
  int fd = connectFrom(portOf(url), source);
  if (fd < 0) return 0;
  std::string request = "GET /v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[512];
  pollfd p{fd, POLLIN, 0};
  // Reads just until the first line is complete, with up to five seconds for each wait, because
  // the status line may arrive in pieces.
  while (answer.find("\r\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 401 Unauthorized" the prefix takes nine characters and the code sits at 9 to 11,
  // so at least twelve are needed before it can be cut out.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Closes its connections on the way out, also when a failed ASSERT leaves the test early.
struct Idle {
  std::vector<int> fds;
  ~Idle() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(CloudServiceLimits, ConnectionsAreCappedPerAddressAndInAllAndUnfinishedHeadersTimeOut) {
  auto cloud = CloudProcess::start(options(
      true, true,
      {"--max-connections", "6", "--max-connections-per-address", "3", "--header-timeout", "1"}));
  const auto& url = cloud->url();
  Idle idle;
  for (int i = 0; i < 3; ++i) idle.fds.push_back(connectFrom(portOf(url), "127.0.0.2"));
  // One more from the same address is turned away at once; another address is served.
  int fourth = connectFrom(portOf(url), "127.0.0.2");
  EXPECT_TRUE(endedByService(fourth, std::chrono::seconds(5)));
  ::close(fourth);
  // The fourth connection counted by the service, under the total of six, so a different address
  // still gets its answer. It asks for "Connection: close" and so does not keep a place.
  EXPECT_EQ(statusFrom(url, "127.0.0.3"), 401);
  // Full in all: a new address is turned away too.
  for (int i = 0; i < 3; ++i) idle.fds.push_back(connectFrom(portOf(url), "127.0.0.4"));
  int beyond = connectFrom(portOf(url), "127.0.0.5");
  EXPECT_TRUE(endedByService(beyond, std::chrono::seconds(5)));
  ::close(beyond);
  // Connections that never finish their headers end at the header timeout, not after half a
  // minute, and the service serves again.
  for (int fd : idle.fds) EXPECT_TRUE(endedByService(fd, std::chrono::seconds(10)));
  EXPECT_EQ(statusFrom(url, "127.0.0.2"), 401);
  EXPECT_NE(cloud->log().find("over the limits"), std::string::npos);
}

TEST(CloudServiceLimits, OutOfDescriptorsTheServiceWaitsSaysSoOnceAndRecovers) {
  auto cloud = CloudProcess::start(options(true, true));
  // A handful of descriptors beyond those already open.
  auto open = std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(cloud->pid()) + "/fd"),
      std::filesystem::directory_iterator());
  // With 20 descriptors open the limit becomes 24, which leaves room for about four connections.
  // Soft and hard limit are set alike so the process cannot raise it again.
  rlimit limit{static_cast<rlim_t>(open + 4), static_cast<rlim_t>(open + 4)};
  ASSERT_EQ(::prlimit(cloud->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  Idle idle;
  // Twelve connections against room for about four. The kernel completes them in the listen
  // backlog, so they succeed on this side even when the service cannot accept them.
  for (int i = 0; i < 12; ++i) idle.fds.push_back(connectFrom(portOf(cloud->url()), "127.0.0.2"));
  ManualMainQueue queue;
  // Long enough for many retries of a failing accept.
  queue.waitUntil([] { return false; }, std::chrono::milliseconds(1500));
  auto log = cloud->log();
  auto failures = 0;
  for (auto at = log.find("accept failed"); at != std::string::npos;
       at = log.find("accept failed", at + 1)) {
    ++failures;
  }
  // The accept keeps failing for the whole wait, yet the log has to mention it once. Otherwise a
  // lack of descriptors would also flood the log.
  EXPECT_EQ(failures, 1) << log;
  for (int fd : idle.fds) ::close(fd);
  // The destructor would otherwise close the same numbers a second time, and by then they may
  // belong to other files of this test.
  idle.fds.clear();
  // Asked repeatedly, because the service notices the free descriptors only when it next tries to
  // accept. An attempt that fails or gets no answer gives 0 and is simply made again.
  EXPECT_TRUE(queue.waitUntil([&] { return statusFrom(cloud->url(), "127.0.0.3") == 401; },
                              std::chrono::seconds(10)));
  EXPECT_NE(cloud->log().find("accepting again after"), std::string::npos);
}

TEST(CloudServiceLimits, AnAccountHoldsAtMostItsDevicesAndOpenSockets) {
  auto cloud = CloudProcess::start(
      options(true, true, {"--max-devices-per-account", "2", "--max-sockets-per-account", "1"}));
  auto a = signIn(*cloud, "a@test", "dev-a");
  auto b = signIn(*cloud, "a@test", "dev-b");
  auto third = cloud->request("POST", "/v1/auth/dev", signInBody("a@test", "dev-c"));
  EXPECT_EQ(third->status, 409);
  EXPECT_EQ(errorCode(third), "too_many_devices");
  // The limit counts per account: b@test can still add a device while a@test is full.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/dev", signInBody("b@test", "dev-x"))->status, 200);

  ManualMainQueue queue;
  auto session = HttpSession::create();
  SocketClient first(queue, session);
  first.open(cloud->url(), "dev-a", a.accessToken);
  ASSERT_EQ(first.next()["type"], "presence_snapshot");
  SocketClient refused(queue, session);
  refused.open(cloud->url(), "dev-b", b.accessToken);
  ASSERT_TRUE(refused.waitEnded());
  // Any status but 401 and 403 makes a client try again later.
  EXPECT_EQ(refused.task().httpStatus(), 429);
  // The same device replacing its own socket is no extra socket.
  SocketClient again(queue, session);
  again.open(cloud->url(), "dev-a", a.accessToken);
  EXPECT_EQ(again.next()["type"], "presence_snapshot");
  ASSERT_TRUE(first.waitEnded());
  EXPECT_EQ(first.task().closeCode(), 4000);

  // Removing dev-b frees its place, and the sign-in that got too_many_devices above now works.
  ASSERT_EQ(cloud->request("DELETE", "/v1/devices/dev-b", std::nullopt, a.accessToken)->status,
            204);
  EXPECT_EQ(cloud->request("POST", "/v1/auth/dev", signInBody("a@test", "dev-c"))->status, 200);
}

// Everything a raw signaling socket was sent, read to the end: the code of the close frame that
// ended it, if one came.
std::optional<std::uint16_t> closeCodeOf(int fd) {
  std::string data;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  // Stays npos until the blank line that ends the HTTP upgrade answer has been read, since the raw
  // stream begins with that answer. After that it is the offset of the next frame not yet handled.
  std::size_t at = std::string::npos;
  while (::poll(&p, 1, 10000) > 0) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (at == std::string::npos) {
      at = data.find("\r\n\r\n");
      if (at != std::string::npos) at += 4;
    }
    // Frames from the service are not masked: opcode, length, payload.
    while (at != std::string::npos && data.size() >= at + 2) {
      auto opcode = static_cast<unsigned char>(data[at]) & 0x0f;
      // The low seven bits hold the length up to 125. The value 126 says the length is in the next
      // two bytes, 127 in the next eight, most significant first: bytes 1 and 0 after a 126 give 1
      // << 8 | 0 = 256. The bulk frames of these tests exceed 65535 bytes and use the long form
      // with its ten-byte header.
      std::size_t length = static_cast<unsigned char>(data[at + 1]) & 0x7f;
      std::size_t header = 2;
      if (length >= 126) {
        header = length == 126 ? 4 : 10;
        if (data.size() < at + header) break;
        length = 0;
        for (std::size_t i = 2; i < header; ++i) {
          length = length << 8 | static_cast<unsigned char>(data[at + i]);
        }
      }
      // An unfinished frame leaves only the inner loop. `at` stays where it is, and the frame is
      // looked at again from its start once more data has come.
      if (data.size() < at + header + length) break;
      // A close frame starts its payload with the code, high byte first: 0x03 and 0xF5 give 3 *
      // 256 + 245 = 1013. A close frame without a code is passed over, and the result is then
      // nullopt when the stream ends.
      if (opcode == 0x8 && length >= 2) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(data[at + header]) << 8 |
                                          static_cast<unsigned char>(data[at + header + 1]));
      }
      at += header + length;
    }
  }
  return std::nullopt;
}

// A frame of about 200 KB for `to`, below the largest frame the service takes.
std::string bulkFrame(const std::string& to) {
  // The payload is 204800 bytes, well short of the 262144 that the relay test sees refused as
  // too_large.
  return Json{{"to", to}, {"type", "bulk"}, {"payload", std::string(200 * 1024, 'b')}}.dump();
}

TEST(CloudServiceLimits, AReceiverThatDoesNotReadIsClosedToTryAgainLaterAndOthersGoOn) {
  auto cloud = CloudProcess::start(options(true, true));
  auto mac = signIn(*cloud, "a@test", "mac-1", "mac");
  auto silent = signIn(*cloud, "a@test", "silent");
  ManualMainQueue queue;
  SocketClient sender(queue, HttpSession::create());
  sender.open(cloud->url(), "mac-1", mac.accessToken);
  ASSERT_EQ(sender.next()["type"], "presence_snapshot");
  int fd = openSilentSocket(cloud->url(), "silent", silent.accessToken);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(sender.next()["online"], true);

  // Far more than the socket and the kernel between them hold.
  const Json offline = Json::parse(R"({"type":"presence","deviceId":"silent","online":false})");
  bool wentOffline = false;
  // Sends at most 80 frames, about 16 MB, and stops as soon as the receiver is reported offline.
  for (int i = 0; i < 80 && !wentOffline; ++i) {
    sender.send(bulkFrame("silent"));
    // Reads the sender's frames until 20 ms pass without one. This spots the offline notice early,
    // and it keeps the sender a client that reads, so it does not fall behind itself.
    for (auto frame = sender.next(std::chrono::milliseconds(20)); !frame.is_null();
         frame = sender.next(std::chrono::milliseconds(20))) {
      wentOffline = wentOffline || frame == offline;
    }
  }
  EXPECT_TRUE(wentOffline);
  // The silent socket is read for the first time here. The close frame comes behind whatever was
  // still under way, so the helper has to work through the relayed frames to reach it.
  EXPECT_EQ(closeCodeOf(fd), 1013);
  ::close(fd);
  sender.send(R"({"to":"nobody","type":"x"})");
  EXPECT_EQ(sender.next(), Json::parse(R"({"type":"error","code":"peer_offline"})"));
  EXPECT_NE(cloud->log().find("socket silent not reading; closed to try again later"),
            std::string::npos);
}

TEST(CloudServiceLimits, PastTheQueueBudgetTheReceiversFurthestBehindAreClosed) {
  // Each socket may hold far more than all of them together.
  auto cloud = CloudProcess::start(
      options(true, true, {"--max-socket-queue", "16777216", "--max-queued-bytes", "1048576"}));
  // One megabyte for all sockets together is about five bulk frames, while a single socket may
  // hold 16777216 bytes. Even 80 frames to one receiver carry only 16384000 bytes of payload, so
  // the shared budget is the limit that gets reached.
  auto mac = signIn(*cloud, "a@test", "mac-1", "mac");
  auto slow1 = signIn(*cloud, "a@test", "slow-1");
  auto slow2 = signIn(*cloud, "a@test", "slow-2");
  ManualMainQueue queue;
  SocketClient sender(queue, HttpSession::create());
  sender.open(cloud->url(), "mac-1", mac.accessToken);
  ASSERT_EQ(sender.next()["type"], "presence_snapshot");
  int fd1 = openSilentSocket(cloud->url(), "slow-1", slow1.accessToken);
  int fd2 = openSilentSocket(cloud->url(), "slow-2", slow2.accessToken);
  // The two notices may come in either order, so only the flag is checked and not the device.
  ASSERT_EQ(sender.next()["online"], true);
  ASSERT_EQ(sender.next()["online"], true);

  int offline = 0;
  for (int i = 0; i < 160 && offline == 0; ++i) {
    // Odd rounds go to slow-1 and even ones to slow-2, so both queues grow at about the same rate
    // and either may be the one furthest behind.
    sender.send(bulkFrame(i % 2 ? "slow-1" : "slow-2"));
    for (auto frame = sender.next(std::chrono::milliseconds(20)); !frame.is_null();
         frame = sender.next(std::chrono::milliseconds(20))) {
      // Adds 1 for an offline notice and 0 for other frames. The type is checked first because
      // error frames have no "online" field.
      offline += frame["type"] == "presence" && frame["online"] == false;
    }
  }
  // At least one, not exactly one: which receiver goes, and whether the second follows, depends on
  // how much each had queued at that moment.
  EXPECT_GE(offline, 1);
  auto log = cloud->log();
  EXPECT_NE(log.find("furthest behind over the queue budget; closed to try again later"),
            std::string::npos);
  // Tells the two reasons for closing apart. This text belongs to a socket that reached its own
  // limit, which must not happen with these settings.
  EXPECT_EQ(log.find("not reading; closed"), std::string::npos) << "a socket hit its own limit";
  // The sender, which reads, is served throughout.
  sender.send(R"({"to":"nobody","type":"x"})");
  // Presence notices may still be waiting ahead of the answer, so frames are skipped until the
  // error arrives.
  for (auto frame = sender.next(); !frame.is_null(); frame = sender.next()) {
    if (frame["type"] == "error") {
      EXPECT_EQ(frame["code"], "peer_offline");
      break;
    }
  }
  EXPECT_FALSE(sender.ended());
  ::close(fd1);
  ::close(fd2);
}

}  // namespace
}  // namespace ombrel::test
