/*
 * Runs the same item tests against the file store and the Secret Service store, so both must
 * behave alike on missing, updated, deleted and binary items. The fixture supplies the store and
 * item(), and tests that build an item by hand also add its service and account to made_. Plain
 * tests at the end check the error's text and status numbers.
 */
#include "TovrandKit/Stores/KeychainItem.h"

#include <gtest/gtest.h>

#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"

namespace ombrel {
namespace {

using testing::Backend;
using testing::SecretStoreTest;

using KeychainItemTest = SecretStoreTest;

TEST_P(KeychainItemTest, ReadOfAnItemNeverWrittenIsNothingNotAnError) {
  auto read = item().read();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(read->has_value());
}

TEST_P(KeychainItemTest, SecondWriteUpdatesTheItem) {
  auto it = item();
  ASSERT_TRUE(it.write(toBytes("first")));
  ASSERT_TRUE(it.write(toBytes("second")));
  auto read = it.read();
  // The first check rules out an error, the second a missing item; only then may the result be
  // dereferenced twice.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, toBytes("second"));
}

TEST_P(KeychainItemTest, WriteAfterDeleteAddsTheItemAgain) {
  auto it = item();
  ASSERT_TRUE(it.write(toBytes("one")));
  it.remove();
  auto gone = it.read();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  ASSERT_TRUE(it.write(toBytes("two")));
  auto read = it.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, toBytes("two"));
}

TEST_P(KeychainItemTest, DeleteOfAMissingItemIsQuiet) {
  auto it = item();
  it.remove();
  auto read = it.read();
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

// Covers each byte value and ends in a second zero, so a store that stopped at a zero or treated
// the data as text would be caught.
TEST_P(KeychainItemTest, BinaryDataSurvivesExactly) {
  Bytes data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
  data.push_back(0);
  auto it = item();
  ASSERT_TRUE(it.write(data));
  auto read = it.read();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, data);
}

// b shares a's service but not its account, while c has the same account name as a. Removing b
// must leave both others readable.
TEST_P(KeychainItemTest, ItemsAreKeptApartByServiceAndAccount) {
  auto a = item("default");
  KeychainItem b(a.service(), "other", store_);
  made_.emplace_back(a.service(), "other");
  auto c = item("default");
  ASSERT_TRUE(a.write(toBytes("a")));
  ASSERT_TRUE(b.write(toBytes("b")));
  ASSERT_TRUE(c.write(toBytes("c")));
  b.remove();
  EXPECT_EQ(**a.read(), toBytes("a"));
  EXPECT_FALSE(b.read()->has_value());
  EXPECT_EQ(**c.read(), toBytes("c"));
}

TEST_P(KeychainItemTest, NamesWithPathCharactersStayInTheStore) {
  KeychainItem odd(testing::uniqueService("../../etc/passwd"), "a/b\\c\n..", store_);
  made_.emplace_back(odd.service(), odd.account());
  ASSERT_TRUE(odd.write(toBytes("x")));
  EXPECT_EQ(**odd.read(), toBytes("x"));
}

TEST_P(KeychainItemTest, AnotherStoreInstanceSeesTheSameItem) {
  auto it = item();
  ASSERT_TRUE(it.write(toBytes("kept")));
  std::shared_ptr<SecretStore> again;
  // The file store finds the item again only when given the same folder. The cast relies on the
  // parameter naming the store's real type.
  if (GetParam() == Backend::file) {
    again = std::make_shared<FileSecretStore>(
        std::static_pointer_cast<FileSecretStore>(store_)->folder());
  } else {
    again = std::make_shared<SecretServiceStore>();
  }
  KeychainItem reopened(it.service(), it.account(), again);
  EXPECT_EQ(**reopened.read(), toBytes("kept"));
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainItemTest,
                         ::testing::Values(Backend::file, Backend::secretService),
                         testing::backendName);

TEST(KeychainError, TextNamesTheStatusWithItsSign) {
  EXPECT_EQ(KeychainError{-25300}.text(), "KeychainError(status: -25300)");
  EXPECT_EQ(KeychainError{0}.text(), "KeychainError(status: 0)");
  EXPECT_EQ(KeychainError{-36}, KeychainError{KeychainError::kIO});
}

TEST(KeychainError, InventedStatusesAreDistinctAndNegative) {
  const std::int32_t statuses[] = {
      KeychainError::kItemNotFound,          KeychainError::kNotAvailable,
      KeychainError::kInteractionNotAllowed, KeychainError::kUserCanceled,
      KeychainError::kServiceFailed,         KeychainError::kIO,
      KeychainError::kPermissionDenied,      KeychainError::kDecode};
  // Compares each pair once, 28 for the 8 statuses. kSuccess is left out because it is 0, not
  // negative.
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    EXPECT_LT(statuses[i], 0);
    for (std::size_t j = i + 1; j < std::size(statuses); ++j) EXPECT_NE(statuses[i], statuses[j]);
  }
}

}  // namespace
}  // namespace ombrel
