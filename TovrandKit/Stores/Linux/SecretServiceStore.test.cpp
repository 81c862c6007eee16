#include "TovrandKit/Stores/Linux/SecretServiceStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>
#include <string>
#include <vector>

#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"

namespace ombrel {
namespace {

struct FoundItem {
  std::string label;
  std::map<std::string, std::string> attributes;
};

// What the keyring itself holds for these attributes, read past our store.
std::vector<FoundItem> itemsInKeyring(const std::string& service, const std::string& account) {
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  GList* found = secret_password_searchv_sync(nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<FoundItem> items;
  for (GList* l = found; l; l = l->next) {
    auto* item = SECRET_RETRIEVABLE(l->data);
    FoundItem f;
    gchar* label = secret_retrievable_get_label(item);
    f.label = label ? label : "";
    g_free(label);
    GHashTable* attributes = secret_retrievable_get_attributes(item);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      f.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    items.push_back(std::move(f));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::sessionBusMissing()) GTEST_SKIP() << "no session bus (scripts/test starts one)";
    ASSERT_TRUE(SecretServiceStore::isAvailable());
  }
  void TearDown() override { store_->remove(service_, "default"); }

  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  std::string service_ = testing::uniqueService();
};

TEST_F(SecretServiceStoreTest, OneItemLabelledWithItsServiceAndBothAttributes) {
  KeychainItem item(service_, "default", store_);
  ASSERT_TRUE(item.write(toBytes("one")));
  ASSERT_TRUE(item.write(toBytes("two")));
  auto items = itemsInKeyring(service_, "default");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, service_);
  EXPECT_EQ(items[0].attributes["service"], service_);
  EXPECT_EQ(items[0].attributes["account"], "default");
}

TEST_F(SecretServiceStoreTest, DeleteRemovesTheItemFromTheKeyring) {
  KeychainItem item(service_, "default", store_);
  ASSERT_TRUE(item.write(toBytes("one")));
  item.remove();
  EXPECT_TRUE(itemsInKeyring(service_, "default").empty());
}

TEST_F(SecretServiceStoreTest, TheDefaultStoreIsTheSecretServiceWhenTheBusOffersIt) {
  EXPECT_EQ(defaultSecretStore()->description(), "Secret Service");
}

TEST(SecretServiceAvailability, UnreachableBusMeansNotAvailable) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string restore = saved ? saved : "";
  const char* savedRuntime = std::getenv("XDG_RUNTIME_DIR");
  std::string restoreRuntime = savedRuntime ? savedRuntime : "";
  TemporaryFolder empty;
  ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(SecretServiceStore::isAvailable());
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", restore.c_str(), 1);
  if (savedRuntime) ::setenv("XDG_RUNTIME_DIR", restoreRuntime.c_str(), 1);
}

}  // namespace
}  // namespace ombrel
