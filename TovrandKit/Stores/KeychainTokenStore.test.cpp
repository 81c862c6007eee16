#include "TovrandKit/Stores/KeychainTokenStore.h"

#include <gtest/gtest.h>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"

namespace ombrel {
namespace {

using testing::Backend;

class KeychainTokenStoreTest : public testing::SecretStoreTest {
 protected:
  KeychainTokenStore store() {
    made_.emplace_back(service_, "default");
    return KeychainTokenStore(service_, store_);
  }
  KeychainItem rawItem() { return KeychainItem(service_, "default", store_); }

  std::string service_ = testing::uniqueService("com.ombrel.tokens.test");
};

// The expiry ends in 250'000 microseconds, a quarter second, so the round trip also covers a
// fraction of a second.
const Tokens kWithExpiry{"access-token-value", "refresh-token-value", "account-1", "device-1",
                         WallClock::time_point(std::chrono::microseconds(1'797'400'800'250'000))};
const Tokens kWithoutExpiry{"access-2", "refresh-2", "account-1", "device-1", std::nullopt};

TEST_P(KeychainTokenStoreTest, NothingStoredLoadsAsNothing) {
  auto loaded = store().load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->has_value());
}

TEST_P(KeychainTokenStoreTest, TokensSurviveANewStoreAndClear) {
  store().save(kWithExpiry);
  auto loaded = store().load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, kWithExpiry);

  store().save(kWithoutExpiry);
  EXPECT_EQ(**store().load(), kWithoutExpiry);

  store().save(std::nullopt);
  EXPECT_FALSE(store().load()->has_value());
  // Loading nothing could also mean unreadable bytes, so the raw item is read to prove that it is
  // really gone.
  EXPECT_FALSE(rawItem().read()->has_value());
}

// The whole object is compared, so a null or empty expiry key would fail as surely as a renamed
// one.
TEST_P(KeychainTokenStoreTest, StoredFormIsTheTokensJsonAndOmitsAMissingExpiry) {
  store().save(kWithoutExpiry);
  auto bytes = rawItem().read();
  ASSERT_TRUE(bytes && *bytes);
  auto json = JsonCoding::parse(**bytes);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, Json({{"accessToken", "access-2"},
                         {"refreshToken", "refresh-2"},
                         {"accountId", "account-1"},
                         {"deviceId", "device-1"}}));
}

// The planted text is valid JSON but lacks most fields, so it gets past the parser and is turned
// down by Tokens::fromJson.
TEST_P(KeychainTokenStoreTest, BytesThatAreNotTokensLoadAsNothingAndAreOverwrittenLater) {
  ASSERT_TRUE(rawItem().write(toBytes(R"({"accessToken":"only this"})")));
  made_.emplace_back(service_, "default");
  auto loaded = store().load();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(rawItem().read()->has_value());  // left in place
  store().save(kWithExpiry);
  EXPECT_EQ(**store().load(), kWithExpiry);
}

TEST_P(KeychainTokenStoreTest, SavingNothingWithoutAnItemIsQuiet) {
  store().save(std::nullopt);
  EXPECT_FALSE(store().load()->has_value());
}

TEST_P(KeychainTokenStoreTest, NoTokenReachesTheLog) {
  std::vector<std::string> lines;
  auto previous = Log::setSink([&](const LogRecord& r) { lines.push_back(r.message); });
  store().save(kWithExpiry);
  (void)store().load();
  // The closing brace is missing on purpose: the load after it takes the parse-failure path with a
  // token in the text, where an error message could quote it.
  ASSERT_TRUE(rawItem().write(toBytes("{\"accessToken\":\"access-token-value\"")));
  (void)store().load();
  store().save(std::nullopt);
  Log::setSink(previous);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("access-token-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("refresh-token-value"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainTokenStoreTest,
                         ::testing::Values(Backend::file, Backend::secretService),
                         testing::backendName);

TEST(KeychainTokenStoreFailure, AFailingReadAndAFailingWriteArePassedOn) {
  TemporaryFolder temp;
  auto store = std::make_shared<FileSecretStore>(temp.path() / "keychain");
  KeychainTokenStore tokens("com.ombrel.tokens", store);
  ASSERT_TRUE(KeychainItem("com.ombrel.tokens", "default", store).write(toBytes("x")));
  std::filesystem::remove(store->fileFor("com.ombrel.tokens", "default"));
  std::filesystem::create_directory(store->fileFor("com.ombrel.tokens", "default"));

  auto loaded = tokens.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().status, KeychainError::kDecode);
  // A folder cannot be replaced by a file: the write fails, and says so.
  auto saved = tokens.save(kWithExpiry);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().status, KeychainError::kIO);
  EXPECT_FALSE(tokens.load());
}

TEST(KeychainTokenStoreAccount, IsAlwaysDefault) {
  TemporaryFolder temp;
  KeychainTokenStore tokens("com.ombrel.tokens",
                            std::make_shared<FileSecretStore>(temp.path() / "keychain"));
  EXPECT_EQ(tokens.item().service(), "com.ombrel.tokens");
  EXPECT_EQ(tokens.item().account(), "default");
}

}  // namespace
}  // namespace ombrel
