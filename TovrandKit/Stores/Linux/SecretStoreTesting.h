// Test support: the two secret stores side by side, so every keychain test runs against the
// file store and against the real Secret Service of the test session (gnome-keyring).
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TovrandKit/Stores/KeychainItem.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"
#include "TovrandKit/Stores/Linux/TemporaryFolder.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel::testing {

enum class Backend { file, secretService };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::file ? "File" : "SecretService";
}

// Tests run in parallel processes against one keyring: every item gets a service of its own.
inline std::string uniqueService(std::string_view stem = "com.ombrel.test") {
  unsigned char random[8];
  RAND_bytes(random, sizeof random);
  std::string name(stem);
  name += '.';
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

class SecretStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::secretService) {
      OMBREL_NEEDS_SESSION_BUS();
      ASSERT_TRUE(SecretServiceStore::isAvailable()) << "the session bus has no Secret Service";
      store_ = std::make_shared<SecretServiceStore>();
    } else {
      store_ = std::make_shared<FileSecretStore>(folder_.path() / "Ombrel" / "keychain");
    }
  }

  void TearDown() override {
    for (const auto& [service, account] : made_) {
      if (store_) store_->remove(service, account);
    }
  }

  // An item of a service no other test uses, removed again after the test.
  KeychainItem item(std::string account = "default") {
    auto service = uniqueService();
    made_.emplace_back(service, account);
    return KeychainItem(service, account, store_);
  }

  std::shared_ptr<SecretStore> store_;
  TemporaryFolder folder_;
  std::vector<std::pair<std::string, std::string>> made_;
};

}  // namespace ombrel::testing
