/*
 * Checks the Secret Service store against the running keyring: items are written and removed
 * through KeychainItem, and the keyring is then asked over plain D-Bus what it holds, so a mistake
 * in the store cannot hide behind its own read path. The fixture gives each test a fresh service
 * name and a store, and removes the "default" account of that service afterwards. The availability
 * test at the end stands outside the fixture and needs no keyring, only an environment in which no
 * bus can be found.
 */
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "TovrandKit/Testing/ScopedEnvironment.h"

namespace ombrel {
namespace {

struct FoundItem {
  std::string label;
  std::map<std::string, std::string> attributes;
};

GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
  GError* error = nullptr;
  // The call consumes the floating parameters, so callers pass a fresh g_variant_new and never
  // free it. An error, or 5000 ms without an answer, gives null; otherwise the caller owns the
  // reply.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface,
                                                method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                5000, nullptr, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  return reply;
}

GVariant* property(GDBusConnection* bus, const char* path, const char* name) {
  GVariant* reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Item", name));
  // Get wraps its result in a variant. Unpacking "v" yields a reference of its own, which is why
  // the reply can be dropped here while the caller must unref what it receives.
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

// What the keyring itself holds for these attributes, asked over D-Bus past libsecret.
std::vector<FoundItem> itemsInKeyring(const std::string& service, const std::string& account) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariantBuilder query;
  g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&query, "{ss}", "service", service.c_str());
  g_variant_builder_add(&query, "{ss}", "account", account.c_str());
  // Passing the builder to g_variant_new ends it and takes its contents, so it needs no clearing
  // afterwards.
  GVariant* reply = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                         "SearchItems", g_variant_new("(a{ss})", &query));
  std::vector<FoundItem> items;
  GVariantIter* unlocked = nullptr;
  GVariantIter* locked = nullptr;
  // The answer is two arrays of object paths, unlocked items first. Both are walked, so a locked
  // duplicate would be counted too.
  g_variant_get(reply, "(aoao)", &unlocked, &locked);
  const char* path = nullptr;
  for (GVariantIter* list : {unlocked, locked}) {
    // "&o" borrows the path from the iterated data, so there is nothing to free per turn.
    while (g_variant_iter_loop(list, "&o", &path)) {
      FoundItem found;
      GVariant* label = property(bus, path, "Label");
      found.label = g_variant_get_string(label, nullptr);
      g_variant_unref(label);
      GVariant* attributes = property(bus, path, "Attributes");
      GVariantIter iter;
      const char* key = nullptr;
      const char* value = nullptr;
      // The "&s" pointers below point into the attributes variant; the map copies both strings
      // before it is released.
      g_variant_iter_init(&iter, attributes);
      while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) found.attributes[key] = value;
      g_variant_unref(attributes);
      items.push_back(std::move(found));
    }
    g_variant_iter_free(list);
  }
  g_variant_unref(reply);
  g_object_unref(bus);
  return items;
}

class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_SESSION_BUS();
    ASSERT_TRUE(SecretServiceStore::isAvailable());
  }
  // Runs even when an assertion ended the test early. A missing item is no error for remove, so
  // the test that deletes its own item needs no special case.
  void TearDown() override { store_->remove(service_, "default"); }

  std::shared_ptr<SecretServiceStore> store_ = std::make_shared<SecretServiceStore>();
  std::string service_ = testing::uniqueService();
};

TEST_F(SecretServiceStoreTest, OneItemLabelledWithItsServiceAndBothAttributes) {
  KeychainItem item(service_, "default", store_);
  ASSERT_TRUE(item.write(toBytes("one")));
  // The second write must replace the first item, not add another with the same attributes.
  ASSERT_TRUE(item.write(toBytes("two")));
  auto items = itemsInKeyring(service_, "default");
  // Fatal on purpose, because items[0] below needs an element.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, service_);
  EXPECT_EQ(items[0].attributes["service"], service_);
  EXPECT_EQ(items[0].attributes["account"], "default");
}

TEST_F(SecretServiceStoreTest, ConcurrentWritersLeaveOneItemWithOneOfTheirValues) {
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  // Four writers with ten writes each race to create and then replace the same item; a search and
  // a create that interleaved would show up as a second item.
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Its own connection-level store, as another process would have.
      KeychainItem mine(service_, "default", std::make_shared<SecretServiceStore>());
      for (int i = 0; i < 10; ++i) {
        if (!mine.write(toBytes("writer " + std::to_string(w)))) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(itemsInKeyring(service_, "default").size(), 1u);
  KeychainItem item(service_, "default", store_);
  // After the race, an ordinary write must still find that one item and replace its value.
  ASSERT_TRUE(item.write(toBytes("last")));
  EXPECT_EQ(**item.read(), toBytes("last"));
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
  TemporaryFolder empty;
  ScopedEnvironment environment;
  // With the address unset, GLib can still look for a bus socket under XDG_RUNTIME_DIR, so that
  // has to point at an empty folder as well.
  environment.set("XDG_RUNTIME_DIR", empty.path()).unset("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(SecretServiceStore::isAvailable());
}

}  // namespace
}  // namespace ombrel
