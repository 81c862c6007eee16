// What the service relies on of its store, checked on both: the same cases over a SQLite file and
// a PostgreSQL database (a fresh one for each test, on the binary's one server).
#include <gtest/gtest.h>

#include "PostgresServer.h"
#include "StoreBackends.h"

namespace ombrel::test {
namespace {

using cloud::CloudStore;
using cloud::NewDevice;
using cloud::RegisterError;
using cloud::StoredDevice;
using cloud::TokenOwner;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3600;

NewDevice device(const std::string& id, const std::string& key = "key-1",
                 const std::string& kind = "mac") {
  return NewDevice{id, "Device " + id, kind, key};
}

class CloudStoreCase : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam() == StoreKind::postgresql) OMBREL_NEEDS_POSTGRES();
    backend_ = StoreBackend::create(GetParam());
    ASSERT_TRUE(backend_);
    store_ = backend_->open();
  }

  // Registers and asserts success; the account id.
  std::string registered(const std::string& accountKey, const NewDevice& d,
                         std::int64_t now = kNow) {
    auto account = store_->registerDevice(accountKey, d, now);
    EXPECT_TRUE(account.has_value()) << d.id;
    return account.value_or("");
  }

  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<CloudStore> store_;
};

TEST_P(CloudStoreCase, RegistersADeviceUnderItsAccountAndKeepsTheAccountOnTheNextSignIn) {
  auto account = registered("a@test", device("mac-1"));
  EXPECT_FALSE(account.empty());
  auto renamed = device("mac-1");
  renamed.name = "Studio";
  EXPECT_EQ(registered("a@test", renamed, kNow + 5), account);
  EXPECT_EQ(registered("a@test", device("phone-1", "key-2", "phone"), kNow + 10), account);
  EXPECT_NE(registered("b@test", device("mac-2", "key-3")), account);

  auto mac = store_->device("mac-1");
  ASSERT_TRUE(mac);
  EXPECT_EQ(*mac, (StoredDevice{"mac-1", account, "Studio", "mac", "key-1", kNow, std::nullopt}));
  EXPECT_FALSE(store_->device("nothing"));
  EXPECT_EQ(backend_->count("accounts"), 2);
}

TEST_P(CloudStoreCase, ADeviceIdStaysWithItsAccountAndItsFirstKeyAlsoOnceRemoved) {
  auto account = registered("a@test", device("mac-1", "key-1"));
  EXPECT_EQ(store_->registerDevice("b@test", device("mac-1", "key-1"), kNow),
            std::unexpected(RegisterError::deviceOwnedElsewhere));
  EXPECT_EQ(store_->registerDevice("a@test", device("mac-1", "key-2"), kNow),
            std::unexpected(RegisterError::keyMismatch));

  EXPECT_FALSE(store_->removeDevice("someone-else", "mac-1"));
  EXPECT_TRUE(store_->removeDevice(account, "mac-1"));
  EXPECT_FALSE(store_->removeDevice(account, "mac-1"));
  EXPECT_EQ(store_->registerDevice("b@test", device("mac-1", "key-2"), kNow),
            std::unexpected(RegisterError::keyMismatch));
  // The device itself, with its key, comes back; to another account too.
  EXPECT_TRUE(store_->registerDevice("b@test", device("mac-1", "key-1"), kNow));
}

TEST_P(CloudStoreCase, AnAccountHoldsNoMoreDevicesThanItsLimit) {
  auto account = store_->registerDevice("a@test", device("d-1", "k1"), kNow, 2);
  ASSERT_TRUE(account);
  EXPECT_TRUE(store_->registerDevice("a@test", device("d-2", "k2"), kNow, 2));
  EXPECT_EQ(store_->registerDevice("a@test", device("d-3", "k3"), kNow, 2),
            std::unexpected(RegisterError::tooManyDevices));
  // One already there signs in again.
  EXPECT_TRUE(store_->registerDevice("a@test", device("d-2", "k2"), kNow, 2));
  ASSERT_TRUE(store_->removeDevice(*account, "d-1"));
  EXPECT_TRUE(store_->registerDevice("a@test", device("d-3", "k3"), kNow, 2));
}

TEST_P(CloudStoreCase, AnIdentityTokenIsSpentOnceUntilItExpires) {
  EXPECT_TRUE(store_->useIdentityToken("token-1", kNow + 1000, kNow));
  EXPECT_FALSE(store_->useIdentityToken("token-1", kNow + 1000, kNow + 10));
  EXPECT_TRUE(store_->useIdentityToken("token-2", kNow + 1000, kNow + 10));
  EXPECT_EQ(backend_->count("used_identity_tokens"), 2);
  // Past its end it is of no use to anyone (the check of the token refuses it) and goes.
  EXPECT_TRUE(store_->useIdentityToken("token-3", kNow + 5000, kNow + 2000));
  EXPECT_EQ(backend_->count("used_identity_tokens"), 1);
}

TEST_P(CloudStoreCase, AccessTokensLastTheirTimeAndARefreshTokenWorksOnce) {
  auto account = registered("a@test", device("mac-1"));
  TokenOwner owner{account, "mac-1"};
  auto tokens = store_->issueTokens(owner, kNow, kHour);
  EXPECT_EQ(tokens.accountId, account);
  EXPECT_EQ(tokens.deviceId, "mac-1");
  EXPECT_EQ(tokens.expiresIn, kHour);
  EXPECT_NE(tokens.accessToken, tokens.refreshToken);

  EXPECT_EQ(store_->accessTokenOwner(tokens.accessToken, kNow + 1000), owner);
  EXPECT_EQ(store_->accessTokenOwner(tokens.accessToken, kNow + kHour * 1000), std::nullopt);
  EXPECT_EQ(store_->accessTokenOwner(tokens.refreshToken, kNow), std::nullopt);
  EXPECT_EQ(store_->accessTokenOwner("made-up", kNow), std::nullopt);
  EXPECT_EQ(store_->consumeRefreshToken(tokens.accessToken, kNow), std::nullopt);

  EXPECT_EQ(store_->consumeRefreshToken(tokens.refreshToken, kNow + 1000), owner);
  EXPECT_EQ(store_->consumeRefreshToken(tokens.refreshToken, kNow + 2000), std::nullopt);

  // One past its month is refused, and gone.
  auto late = store_->issueTokens(owner, kNow, kHour);
  EXPECT_EQ(store_->consumeRefreshToken(late.refreshToken, kNow + 31LL * 24 * kHour * 1000),
            std::nullopt);
  EXPECT_EQ(store_->consumeRefreshToken(late.refreshToken, kNow), std::nullopt);
}

TEST_P(CloudStoreCase, ExpiredTokensAreCleanedUpAsNewOnesAreIssued) {
  auto account = registered("a@test", device("mac-1"));
  TokenOwner owner{account, "mac-1"};
  (void)store_->issueTokens(owner, kNow, kHour);
  EXPECT_EQ(backend_->count("tokens"), 2);
  // An hour and more later the first access token is past; issuing removes it.
  (void)store_->issueTokens(owner, kNow + (kHour + 1) * 1000, kHour);
  EXPECT_EQ(backend_->count("tokens"), 3);
}

TEST_P(CloudStoreCase, RemovingADeviceOrTheAccountRevokesTheirTokens) {
  auto account = registered("a@test", device("mac-1"));
  registered("a@test", device("phone-1", "key-2", "phone"), kNow + 1);
  auto mac = store_->issueTokens({account, "mac-1"}, kNow, kHour);
  auto phone = store_->issueTokens({account, "phone-1"}, kNow, kHour);

  ASSERT_TRUE(store_->removeDevice(account, "phone-1"));
  EXPECT_EQ(store_->accessTokenOwner(phone.accessToken, kNow), std::nullopt);
  EXPECT_EQ(store_->consumeRefreshToken(phone.refreshToken, kNow), std::nullopt);
  EXPECT_TRUE(store_->accessTokenOwner(mac.accessToken, kNow));

  registered("a@test", device("tablet-1", "key-3", "tablet"), kNow + 2);
  EXPECT_EQ(store_->deleteAccount(account), (std::vector<std::string>{"mac-1", "tablet-1"}));
  EXPECT_EQ(store_->accessTokenOwner(mac.accessToken, kNow), std::nullopt);
  EXPECT_TRUE(store_->devices(account).empty());
  EXPECT_EQ(backend_->count("accounts"), 0);
  EXPECT_EQ(backend_->count("tokens"), 0);
  EXPECT_TRUE(store_->deleteAccount(account).empty());
  // The address starts a new account.
  EXPECT_NE(registered("a@test", device("mac-1")), account);
}

TEST_P(CloudStoreCase, ListsAnAccountsDevicesInTheOrderTheyCameWithTheirLastSeenTime) {
  auto account = registered("a@test", device("b-phone", "k1", "phone"), kNow + 20);
  registered("a@test", device("c-mac", "k2"), kNow + 10);
  registered("a@test", device("a-tablet", "k3", "tablet"), kNow + 20);
  registered("other@test", device("x", "k4"), kNow);
  store_->setLastSeen("c-mac", kNow + 99);
  store_->setLastSeen("nothing", kNow + 99);

  auto list = store_->devices(account);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "c-mac");
  EXPECT_EQ(list[0].lastSeenAt, kNow + 99);
  // The same time: by id, byte by byte.
  EXPECT_EQ(list[1].id, "a-tablet");
  EXPECT_EQ(list[2].id, "b-phone");
  EXPECT_EQ(list[2].lastSeenAt, std::nullopt);
  EXPECT_EQ(list[2].kind, "phone");
  EXPECT_TRUE(store_->devices("nobody").empty());
}

TEST_P(CloudStoreCase, ExpiringADevicesAccessTokensLeavesItsRefreshTokenAndOtherDevices) {
  auto account = registered("a@test", device("mac-1"));
  registered("a@test", device("phone-1", "key-2", "phone"));
  auto mac = store_->issueTokens({account, "mac-1"}, kNow, kHour);
  auto phone = store_->issueTokens({account, "phone-1"}, kNow, kHour);
  store_->expireAccessTokens("mac-1");
  EXPECT_EQ(store_->accessTokenOwner(mac.accessToken, kNow), std::nullopt);
  EXPECT_TRUE(store_->accessTokenOwner(phone.accessToken, kNow));
  EXPECT_TRUE(store_->consumeRefreshToken(mac.refreshToken, kNow));
}

TEST_P(CloudStoreCase, ATransactionThatThrowsLeavesNothingWrittenAndNestedOnesJoinIt) {
  struct Stop {};
  EXPECT_THROW(store_->transaction([&] {
    auto account = registered("a@test", device("mac-1"));
    (void)store_->issueTokens({account, "mac-1"}, kNow, kHour);
    store_->transaction([&] { EXPECT_TRUE(store_->useIdentityToken("t", kNow + 1000, kNow)); });
    EXPECT_TRUE(store_->device("mac-1"));
    throw Stop{};
  }),
               Stop);
  EXPECT_FALSE(store_->device("mac-1"));
  EXPECT_EQ(backend_->count("accounts"), 0);
  EXPECT_EQ(backend_->count("tokens"), 0);
  EXPECT_EQ(backend_->count("used_identity_tokens"), 0);

  // And one that returns keeps all of it.
  store_->transaction([&] {
    registered("a@test", device("mac-1"));
    store_->transaction([&] { EXPECT_TRUE(store_->useIdentityToken("t", kNow + 1000, kNow)); });
  });
  EXPECT_TRUE(store_->device("mac-1"));
  EXPECT_FALSE(store_->useIdentityToken("t", kNow + 1000, kNow));
}

// As CloudApi refreshes: the old token is consumed and the new ones issued in one transaction.
TEST_P(CloudStoreCase, ARefreshWhoseNewTokensCannotBeWrittenKeepsTheOldRefreshToken) {
  auto account = registered("a@test", device("mac-1"));
  auto tokens = store_->issueTokens({account, "mac-1"}, kNow, kHour);
  auto refresh = [&] {
    std::optional<std::string> issued;
    store_->transaction([&] {
      auto owner = store_->consumeRefreshToken(tokens.refreshToken, kNow + 1000);
      if (!owner) return;
      issued = store_->issueTokens(*owner, kNow + 1000, kHour).refreshToken;
    });
    return issued;
  };
  backend_->failInserts("tokens", true);
  EXPECT_ANY_THROW(refresh());
  EXPECT_EQ(backend_->count("tokens"), 2);
  backend_->failInserts("tokens", false);
  // The store goes on after the failure, and the token works, once.
  EXPECT_TRUE(refresh());
  EXPECT_FALSE(refresh());
}

// As CloudApi registers: the identity token is spent in the same transaction.
TEST_P(CloudStoreCase, ARegistrationThatFailsLeavesItsIdentityTokenUnspent) {
  auto signIn = [&] {
    store_->transaction([&] {
      ASSERT_TRUE(store_->useIdentityToken("id-token", kNow + 1000, kNow));
      auto account = store_->registerDevice("apple:123", device("phone-1"), kNow);
      ASSERT_TRUE(account);
      (void)store_->issueTokens({*account, "phone-1"}, kNow, kHour);
    });
  };
  backend_->failInserts("devices", true);
  EXPECT_ANY_THROW(signIn());
  backend_->failInserts("devices", false);
  EXPECT_EQ(backend_->count("used_identity_tokens"), 0);
  EXPECT_EQ(backend_->count("accounts"), 0);
  signIn();
  EXPECT_TRUE(store_->device("phone-1"));
  EXPECT_FALSE(store_->useIdentityToken("id-token", kNow + 1000, kNow));
}

TEST_P(CloudStoreCase, OpenedAgainItKeepsEverythingAndANewerSchemaIsRefused) {
  auto account = registered("a@test", device("mac-1"));
  auto tokens = store_->issueTokens({account, "mac-1"}, kNow, kHour);
  store_.reset();
  store_ = backend_->open();
  EXPECT_EQ(store_->accessTokenOwner(tokens.accessToken, kNow), (TokenOwner{account, "mac-1"}));
  EXPECT_EQ(backend_->count("schema_version"), 1);
  store_.reset();

  backend_->setSchemaVersion(cloud::kCloudSchemaVersion + 1);
  auto refused = CloudStore::open(backend_->location());
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().find("schema version " + std::to_string(cloud::kCloudSchemaVersion + 1)),
      std::string::npos)
      << refused.error();
  // The message names the database, never its password.
  if (GetParam() == StoreKind::postgresql) {
    EXPECT_EQ(refused.error().find(PostgresEnvironment::server()->password()), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, CloudStoreCase,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgresql),
                         [](const auto& info) { return storeKindName(info.param); });

}  // namespace
}  // namespace ombrel::test
