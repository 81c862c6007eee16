/*
 * Checks what belongs to the router itself: reading the subprotocol offer, admitting and
 * rechecking sockets, and containing a failing store. The store fails in two ways: renamed tables
 * make SQLite statements fail, which must come out as 500, and a wrapping store throws
 * StoreUnavailable, which must come out as 503. Both of those tests then undo the failure and go
 * on with the same CloudApi, so an error that left lasting state behind would show.
 */
#include "TovrandCloud/CloudApi.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "TovrandCloud/CloudApiTesting.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {
namespace {

using testing::request;
using testing::signInBody;

class CloudApiTest : public testing::CloudApiFixture {};

// A plain TEST, since the function is static and needs neither a store nor a router.
TEST(CloudApiSocketProtocol, ReadsTheBearerOnlyFromAnOfferThatAlsoNamesThePlainProtocol) {
  struct Case {
    std::string_view offered;
    std::optional<std::string> token;
  };
  // The first three show that order and blanks do not matter. The others each break one rule: no
  // plain protocol, no token, an empty token, two tokens, and "ombrelx", which must not pass for
  // "ombrel".
  const Case cases[] = {
      {"ombrel, ombrel.bearer.abc-_9", "abc-_9"},
      {"ombrel.bearer.abc,ombrel", "abc"},
      {" ombrel ,\tombrel.bearer.abc ", "abc"},
      {"ombrel.bearer.abc", std::nullopt},
      {"ombrel", std::nullopt},
      {"ombrel, ombrel.bearer.", std::nullopt},
      {"ombrel, ombrel.bearer.a, ombrel.bearer.b", std::nullopt},
      {"ombrelx, ombrel.bearer.abc", std::nullopt},
      {"", std::nullopt},
      {",,,", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloudApi::socketProtocolBearer(c.offered), c.token) << c.offered;
  }
}

TEST_F(CloudApiTest, AHeldHandshakeCarriesItsDelayAndARemovedDeviceIsClosedAsRevoked) {
  // Developer mode is needed for signIn, test control for the hold.
  api(true, true);
  auto [mac, macBearer] = signIn("a@test", "mac-1");
  // A second device of the same account, so that mac-1 can be removed with a token that is not its
  // own.
  auto [phone, phoneBearer] = signIn("a@test", "phone-1");
  EXPECT_EQ(api_->handle(request("POST", "/_test/hold?path=/v1/ws&ms=250")).status, 204);
  auto held = api_->admitSocket("/v1/ws?deviceId=mac-1", macBearer);
  ASSERT_EQ(held.status, 101);
  EXPECT_EQ(held.owner, mac);
  EXPECT_EQ(held.delay, std::chrono::milliseconds(250));
  // A hold serves one handshake: the first took the 250 ms, so the next one gets none.
  EXPECT_EQ(api_->admitSocket("/v1/ws?deviceId=mac-1", macBearer).delay.count(), 0);

  // Passing here first shows that the revoked code further down comes from the removal.
  EXPECT_EQ(api_->recheckSocket(held.owner), std::nullopt);
  auto removed = api_->handle(request("DELETE", "/v1/devices/mac-1", {}, phoneBearer));
  ASSERT_EQ(removed.status, 204);
  EXPECT_EQ(api_->recheckSocket(held.owner), SignalingHub::kRevokedCode);
  // The same id signed in again under another account is not the device that was admitted.
  signIn("b@test", "mac-1");
  EXPECT_EQ(api_->recheckSocket(held.owner), SignalingHub::kRevokedCode);
}

// Renaming the tables from a second connection makes every statement of the service fail, reads
// included (a lock from outside cannot stop reads of a WAL database).
void renameTables(const std::filesystem::path& folder, bool away) {
  sqlite3* db = nullptr;
  // ASSERT needs a function that returns void, which is why this helper reports nothing to its
  // caller.
  ASSERT_EQ(sqlite3_open((folder / "cloud.sqlite").c_str(), &db), SQLITE_OK);
  const char* sql = away ? "ALTER TABLE tokens RENAME TO tokens_away;"
                           "ALTER TABLE devices RENAME TO devices_away;"
                         : "ALTER TABLE tokens_away RENAME TO tokens;"
                           "ALTER TABLE devices_away RENAME TO devices;";
  // EXPECT rather than ASSERT, so the connection is closed even when the renaming fails.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST_F(CloudApiTest, AFailingStoreFailsTheOneRequestOrHandshakeWithoutThrowing) {
  api(true, true);
  // Signed in while the tables are still there, so the bearer is good and a refusal can only come
  // from the store.
  auto [mac, bearer] = signIn("a@test", "mac-1");
  renameTables(folder_.path(), true);

  auto handshake = api_->admitSocket("/v1/ws?deviceId=mac-1", bearer);
  // 500 and not 503: a failed statement is not reported as StoreUnavailable.
  EXPECT_EQ(handshake.status, 500);
  EXPECT_EQ(handshake.error, "internal");
  EXPECT_EQ(api_->recheckSocket(mac), SignalingHub::kServerErrorCode);
  // One request each for the device routes, the sign-in flows and test control. All three run
  // under the same try in CloudApi::handle, so they must give the same answer.
  for (const auto& r : {request("GET", "/v1/devices", {}, bearer),
                        request("POST", "/v1/auth/dev", signInBody("a@test", "phone-1")),
                        request("POST", "/_test/expire?deviceId=mac-1")}) {
    SCOPED_TRACE(r.target);
    auto reply = api_->handle(r);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Json::parse(reply.body)["error"], "internal");
  }

  renameTables(folder_.path(), false);
  // The rows kept their contents through the renaming, so the old bearer is accepted again without
  // a new sign-in.
  auto admitted = api_->admitSocket("/v1/ws?deviceId=mac-1", bearer);
  ASSERT_EQ(admitted.status, 101);
  EXPECT_EQ(api_->recheckSocket(admitted.owner), std::nullopt);
  EXPECT_EQ(api_->handle(request("GET", "/v1/devices", {}, bearer)).status, 200);
}

// A store in front of another that can be cut off, as a database server that went away: every
// call then throws StoreUnavailable.
class UnreachableStore final : public CloudStore {
 public:
  // `inner` is only referred to and must outlive this.
  explicit UnreachableStore(CloudStore& inner) : inner_(inner) {}
  bool cutOff = false;

  // Throws before `work` is called, so a cut-off transaction runs none of its steps.
  void transaction(const std::function<void()>& work) override {
    check();
    inner_.transaction(work);
  }
  std::expected<std::string, RegisterError> registerDevice(const std::string& accountKey,
                                                           const NewDevice& device,
                                                           std::int64_t nowMillis,
                                                           std::size_t maxDevices) override {
    check();
    return inner_.registerDevice(accountKey, device, nowMillis, maxDevices);
  }
  bool useIdentityToken(const std::string& token, std::int64_t expiresAtMillis,
                        std::int64_t nowMillis) override {
    check();
    return inner_.useIdentityToken(token, expiresAtMillis, nowMillis);
  }
  IssuedTokens issueTokens(const TokenOwner& owner, std::int64_t nowMillis,
                           std::int64_t accessTtlSeconds) override {
    check();
    return inner_.issueTokens(owner, nowMillis, accessTtlSeconds);
  }
  std::optional<TokenOwner> accessTokenOwner(const std::string& token,
                                             std::int64_t nowMillis) override {
    check();
    return inner_.accessTokenOwner(token, nowMillis);
  }
  std::optional<TokenOwner> consumeRefreshToken(const std::string& token,
                                                std::int64_t nowMillis) override {
    check();
    return inner_.consumeRefreshToken(token, nowMillis);
  }
  std::vector<StoredDevice> devices(const std::string& accountId) override {
    check();
    return inner_.devices(accountId);
  }
  std::optional<StoredDevice> device(const std::string& deviceId) override {
    check();
    return inner_.device(deviceId);
  }
  bool removeDevice(const std::string& accountId, const std::string& deviceId) override {
    check();
    return inner_.removeDevice(accountId, deviceId);
  }
  std::vector<std::string> deleteAccount(const std::string& accountId) override {
    check();
    return inner_.deleteAccount(accountId);
  }
  void setLastSeen(const std::string& deviceId, std::int64_t nowMillis) override {
    check();
    inner_.setLastSeen(deviceId, nowMillis);
  }
  void expireAccessTokens(const std::string& deviceId) override {
    check();
    inner_.expireAccessTokens(deviceId);
  }

 private:
  // Called first in every override, so the inner store is not touched while cut off and holds the
  // same data afterwards.
  void check() const {
    if (cutOff) throw StoreUnavailable("connection refused");
  }
  CloudStore& inner_;
};

TEST_F(CloudApiTest, AStoreOutOfReachAnswers503AndTheSocketIsToldToTryAgainLater) {
  // Wraps the fixture's store. The CloudApi below is built by hand because the fixture's api()
  // would use *store_ directly.
  UnreachableStore unreachable(*store_);
  CloudOptions options;
  options.dev = true;
  options.testControl = true;
  CloudApi api(options, unreachable, hub_, [] { return std::int64_t{1'700'000'000'000}; });
  auto reply = api.handle(request("POST", "/v1/auth/dev", signInBody("a@test", "mac-1")));
  ASSERT_EQ(reply.status, 200);
  auto tokens = Json::parse(reply.body);
  // The fixture's signIn cannot be used here, since it goes through api_, which this test leaves
  // empty.
  auto bearer = "Bearer " + tokens["accessToken"].get<std::string>();
  TokenOwner mac{tokens["accountId"], "mac-1"};

  // From here on the token is as valid as before, so each failure below is due to the store alone.
  unreachable.cutOff = true;
  auto handshake = api.admitSocket("/v1/ws?deviceId=mac-1", bearer);
  EXPECT_EQ(handshake.status, 503);
  EXPECT_EQ(handshake.error, "unavailable");
  EXPECT_EQ(api.recheckSocket(mac), SignalingHub::kTryAgainLaterCode);
  // Covers reads and writes, with and without a bearer. The refresh is among them on purpose: the
  // same token is used again at the end.
  for (const auto& r :
       {request("GET", "/v1/devices", {}, bearer),
        request("POST", "/v1/auth/dev", signInBody("a@test", "phone-1")),
        request("POST", "/v1/auth/refresh", Json{{"refreshToken", tokens["refreshToken"]}}.dump()),
        request("DELETE", "/v1/account", {}, bearer)}) {
    SCOPED_TRACE(r.target);
    auto failed = api.handle(r);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(Json::parse(failed.body)["error"], "unavailable");
    // The whole list is compared, so a missing Retry-After fails the test and so does an extra
    // header.
    EXPECT_EQ(failed.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
  }

  unreachable.cutOff = false;
  EXPECT_EQ(api.handle(request("GET", "/v1/devices", {}, bearer)).status, 200);
  // The refresh tried during the outage must not have spent the token. A refresh token works once,
  // so 200 here proves that it was left unused.
  EXPECT_EQ(api.handle(request("POST", "/v1/auth/refresh",
                               Json{{"refreshToken", tokens["refreshToken"]}}.dump()))
                .status,
            200);
}

}  // namespace
}  // namespace ombrel::cloud
