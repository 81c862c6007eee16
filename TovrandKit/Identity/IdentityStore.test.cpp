/*
 * Runs the identity store against two secret store backends and checks what it creates, reloads,
 * refuses and reports. The parameterised tests reach one item by two routes: store() goes through
 * the class under test, while rawItem() reads or plants the stored bytes directly. Both use the
 * fixture's service_ and store_, so a record planted by one is what the other loads. The failure
 * test at the end uses file stores of its own.
 */
#include "TovrandKit/Identity/IdentityStore.h"

#include <gtest/gtest.h>

#include "TovrandKit/Identity/SignatureCheck.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"

namespace ombrel {
namespace {

using testing::Backend;

class IdentityStoreTest : public testing::SecretStoreTest {
 protected:
  // Each call makes a new IdentityStore over the same item, which is how the tests imitate another
  // launch.
  IdentityStore store(bool preferEnclave = true) {
    made_.emplace_back(service_, "default");
    return IdentityStore(service_, preferEnclave, store_);
  }
  KeychainItem rawItem() { return KeychainItem(service_, "default", store_); }
  // Dereferences without checks, so an item holding valid JSON must be stored before the call.
  Json storedJson() { return *JsonCoding::parse(**rawItem().read()); }

  std::string service_ = testing::uniqueService("com.ombrel.identity.test");
};

TEST_P(IdentityStoreTest, FirstLaunchStoresASoftwareKeyAndLaterLaunchesReadItBack) {
  for (bool preferEnclave : {true, false}) {
    auto first = store(preferEnclave).loadOrCreate();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->id().size(), 36u);
    EXPECT_EQ(first->id(), [&] {
      auto lower = first->id();
      for (auto& c : lower) c = static_cast<char>(std::tolower(c));
      return lower;
    }());
    auto json = storedJson();
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json["id"], first->id());
    EXPECT_EQ(json["enclave"], false);
    EXPECT_EQ(Base64::decode(json["key"].get<std::string>())->size(), 32u);

    auto second = store(preferEnclave).loadOrCreate();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id(), first->id());
    EXPECT_EQ(second->publicKeyData(), first->publicKeyData());
    // The reloaded key signs for the stored public key.
    auto sig = second->sign(toBytes("m"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(SignatureCheck::verify(*sig, toBytes("m"), first->publicKeyBase64()));
    EXPECT_EQ(storedJson(), json);  // nothing written back
    // Without this the second round would load the first round's identity and would not test
    // creation with the other preference.
    store().reset();
  }
}

TEST_P(IdentityStoreTest, ResetDeletesTheItemSoTheNextLaunchMakesANewIdentity) {
  auto first = store().loadOrCreate();
  ASSERT_TRUE(first);
  store().reset();
  // The read itself succeeds and yields an empty optional, which is how an absent item differs
  // from a failed read.
  EXPECT_FALSE(rawItem().read()->has_value());
  auto next = store().loadOrCreate();
  ASSERT_TRUE(next);
  EXPECT_NE(next->id(), first->id());
  EXPECT_NE(next->publicKeyData(), first->publicKeyData());
}

struct BadItem {
  const char* name;
  std::string data;
  // The kind of cause expected: decode for a malformed record, key for a well-formed one whose key
  // cannot be restored.
  enum { decode, key } failure;
};

class IdentityStoreBadItem : public IdentityStoreTest {};

TEST_P(IdentityStoreBadItem, FailsAndLeavesTheItemUntouched) {
  // 44 characters of base64 carry 32 bytes when they end in one '=' and 31 when they end in two,
  // so the short scalar decodes and fails only in the key step. The enclave blob is refused for
  // its flag, before its length matters.
  const BadItem cases[] = {
      {"no id", R"({"enclave":false,"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="})",
       BadItem::decode},
      {"no enclave", R"({"id":"x","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="})",
       BadItem::decode},
      {"no key", R"({"id":"x","enclave":false})", BadItem::decode},
      {"key not base64", R"({"id":"x","enclave":false,"key":"%%%"})", BadItem::decode},
      {"not JSON", "\x01\x02", BadItem::decode},
      {"scalar of 31 bytes",
       R"({"id":"x","enclave":false,"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})",
       BadItem::key},
      {"zero scalar",
       R"({"id":"x","enclave":false,"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})",
       BadItem::key},
      {"enclave blob", R"({"id":"x","enclave":true,"key":"AAAA"})", BadItem::key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rawItem().write(toBytes(c.data)));
    made_.emplace_back(service_, "default");
    auto loaded = store().loadOrCreate();
    ASSERT_FALSE(loaded);
    if (c.failure == BadItem::decode) {
      EXPECT_TRUE(std::holds_alternative<DecodeError>(loaded.error().cause))
          << loaded.error().text();
    } else {
      EXPECT_TRUE(std::holds_alternative<KeyError>(loaded.error().cause)) << loaded.error().text();
    }
    // The bytes must match exactly: a failed load may neither repair nor delete the record.
    EXPECT_EQ(**rawItem().read(), toBytes(c.data));
  }
}

TEST_P(IdentityStoreTest, NoKeyMaterialInLogsOrErrorTexts) {
  std::vector<std::string> lines;
  // The sink refers to the local lines, so the previous sink has to be back before lines goes out
  // of scope.
  auto previous = Log::setSink([&](const LogRecord& r) { lines.push_back(r.message); });
  ASSERT_TRUE(store().loadOrCreate());
  auto keyText = storedJson()["key"].get<std::string>();
  // The same scalar under a JSON shape that fails later, after the key was decoded.
  ASSERT_TRUE(rawItem().write(toBytes(R"({"key":")" + keyText + R"(","enclave":"no","id":"x"})")));
  // enclave is a string here, so decoding fails although the key text is valid, and the error must
  // not quote that text.
  auto failed = store().loadOrCreate();
  Log::setSink(previous);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().find(keyText), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find(keyText), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityStoreTest,
                         ::testing::Values(Backend::file, Backend::secretService),
                         testing::backendName);
INSTANTIATE_TEST_SUITE_P(Backends, IdentityStoreBadItem,
                         ::testing::Values(Backend::file, Backend::secretService),
                         testing::backendName);

TEST(IdentityStoreFailures, KeychainFailuresArePassedOnWithTheirStatus) {
  TemporaryFolder temp;
  auto files = std::make_shared<FileSecretStore>(temp.path() / "keychain");
  IdentityStore identities("com.ombrel.identity", true, files);
  EXPECT_EQ(identities.item().account(), "default");

  // Unreadable item.
  ASSERT_TRUE(KeychainItem("com.ombrel.identity", "default", files).write(toBytes("x")));
  auto file = files->fileFor("com.ombrel.identity", "default");
  std::filesystem::remove(file);
  // A folder in place of the item's file makes the read fail, and this must be reported instead of
  // being taken for an absent item.
  std::filesystem::create_directory(file);
  auto unreadable = identities.loadOrCreate();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), IdentityError{KeychainError{KeychainError::kDecode}});
  EXPECT_EQ(unreadable.error().text(), "KeychainError(status: -26275)");

  // Unwritable store: the new identity is discarded.
  IdentityStore nowhere("com.ombrel.identity", true,
                        std::make_shared<FileSecretStore>("/proc/ombrel-cannot-exist/keychain"));
  // /proc accepts no new folders, so the write cannot succeed, and no unsaved identity is returned
  // in its place.
  auto unsaved = nowhere.loadOrCreate();
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(std::holds_alternative<KeychainError>(unsaved.error().cause));
}

}  // namespace
}  // namespace ombrel
