// What only a store on a server has to face: the server going away and coming back under it,
// and several nodes (each with its store) writing at once.
#include "TovrandCloud/PostgresCloudStore.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "PostgresServer.h"
#include "StoreBackends.h"

namespace ombrel::test {
namespace {

using cloud::CloudStore;
using cloud::NewDevice;
using cloud::RegisterError;
using cloud::StoreUnavailable;
using cloud::TokenOwner;

constexpr std::int64_t kNow = 1'700'000'000'000;

class PostgresCloudStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_POSTGRES();
    server_ = PostgresEnvironment::server();
    backend_ = StoreBackend::create(StoreKind::postgresql);
    store_ = backend_->open();
  }
  void TearDown() override {
    // The next test wants the server back, whatever this one did to it.
    if (server_ && !server_->running()) {
      EXPECT_TRUE(server_->restart());
    }
  }

  // Calls `call` until it stops throwing StoreUnavailable, for a few seconds at most.
  template <class Call>
  bool eventually(Call call) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        call();
        return true;
      } catch (const StoreUnavailable&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return false;
  }

  PostgresServer* server_ = nullptr;
  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<CloudStore> store_;
};

TEST_F(PostgresCloudStoreTest, AnOutageFailsCallsAsUnavailableAndTheStoreReconnectsByItself) {
  auto account = store_->registerDevice("a@test", {"mac-1", "Mac", "mac", "key"}, kNow);
  ASSERT_TRUE(account);
  TokenOwner owner{*account, "mac-1"};
  auto tokens = store_->issueTokens(owner, kNow, 3600);

  ASSERT_TRUE(server_->stop());
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)store_->accessTokenOwner(tokens.accessToken, kNow), StoreUnavailable);
  EXPECT_THROW((void)store_->devices(*account), StoreUnavailable);
  EXPECT_THROW(store_->transaction([&] { (void)store_->issueTokens(owner, kNow, 3600); }),
               StoreUnavailable);
  EXPECT_THROW((void)store_->consumeRefreshToken(tokens.refreshToken, kNow), StoreUnavailable);
  // Refused at once: the one I/O thread does not wait out an outage.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  ASSERT_TRUE(server_->restart());
  std::optional<TokenOwner> found;
  ASSERT_TRUE(eventually([&] { found = store_->accessTokenOwner(tokens.accessToken, kNow); }));
  EXPECT_EQ(found, owner);
  EXPECT_EQ(store_->devices(*account).size(), 1u);
  EXPECT_EQ(store_->consumeRefreshToken(tokens.refreshToken, kNow), owner);
}

TEST_F(PostgresCloudStoreTest, ARestartBetweenCallsIsNotSeenByTheNextCall) {
  auto account = store_->registerDevice("a@test", {"mac-1", "Mac", "mac", "key"}, kNow);
  ASSERT_TRUE(account);
  ASSERT_TRUE(server_->stop());
  ASSERT_TRUE(server_->restart());
  // The server said goodbye on the idle connection: the store notices and connects anew.
  EXPECT_EQ(store_->devices(*account).size(), 1u);
}

TEST_F(PostgresCloudStoreTest, AServerThatHangsHoldsACallNoLongerThanItsDeadline) {
  auto account = store_->registerDevice("a@test", {"mac-1", "Mac", "mac", "key"}, kNow);
  ASSERT_TRUE(account);
  // The store's own connection, and the postmaster that would take a new one, stop answering.
  auto backend = std::stoi(
      server_->admin("postgres",
                     "SELECT pid FROM pg_stat_activity WHERE application_name = 'ombrel-cloud'"
                     " ORDER BY backend_start DESC LIMIT 1"));
  // Both go on again also when an assertion ends the test early.
  struct Resume {
    pid_t backend, postmaster;
    bool done = false;
    void operator()() {
      if (std::exchange(done, true)) return;
      ::kill(postmaster, SIGCONT);
      ::kill(backend, SIGCONT);
    }
    ~Resume() { (*this)(); }
  } resume{backend, server_->pid()};
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)store_->devices(*account), StoreUnavailable);
  auto waited = std::chrono::steady_clock::now() - started;
  // (To the millisecond.)
  auto slack = std::chrono::milliseconds(50);
  EXPECT_GE(waited, cloud::PostgresCloudStore::kStatementTimeout - slack);
  EXPECT_LT(waited, cloud::PostgresCloudStore::kStatementTimeout + std::chrono::seconds(2));
  std::this_thread::sleep_for(cloud::PostgresCloudStore::kMinReconnectInterval * 2);
  started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)store_->devices(*account), StoreUnavailable);
  waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, cloud::PostgresCloudStore::kConnectTimeout - slack);
  EXPECT_LT(waited, cloud::PostgresCloudStore::kConnectTimeout + std::chrono::seconds(2));

  resume();
  std::vector<cloud::StoredDevice> devices;
  ASSERT_TRUE(eventually([&] { devices = store_->devices(*account); }));
  EXPECT_EQ(devices.size(), 1u);
}

TEST_F(PostgresCloudStoreTest, ATransactionCutShortByAnOutageLeavesNothingWritten) {
  EXPECT_THROW(store_->transaction([&] {
    auto account = store_->registerDevice("a@test", {"mac-1", "Mac", "mac", "key"}, kNow);
    ASSERT_TRUE(account);
    ASSERT_TRUE(server_->stop());
    ASSERT_TRUE(server_->restart());
    // The transaction went with its connection; nothing of it may go on on another.
    (void)store_->issueTokens({*account, "mac-1"}, kNow, 3600);
  }),
               StoreUnavailable);
  ASSERT_TRUE(eventually([&] { EXPECT_FALSE(store_->device("mac-1")); }));
  EXPECT_EQ(backend_->count("accounts"), 0);
  EXPECT_EQ(backend_->count("tokens"), 0);
}

TEST_F(PostgresCloudStoreTest, NodesRegisteringAtOnceKeepTheDeviceLimitAndSpendATokenOnce) {
  constexpr int kNodes = 4;
  constexpr int kTries = 12;
  constexpr std::size_t kLimit = 10;
  std::vector<std::unique_ptr<CloudStore>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(backend_->open());
  auto first = nodes[0]->registerDevice("a@test", {"d-0", "D", "phone", "k0"}, kNow, kLimit);
  ASSERT_TRUE(first);
  auto tokens = nodes[0]->issueTokens({*first, "d-0"}, kNow, 3600);

  std::atomic<int> registered{0}, refused{0}, failed{0}, refreshed{0}, spentIdentity{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kNodes; ++n) {
    threads.emplace_back([&, n] {
      auto& store = *nodes[static_cast<std::size_t>(n)];
      try {
        for (int i = 0; i < kTries; ++i) {
          auto id = "d-" + std::to_string(n) + "-" + std::to_string(i);
          store.transaction([&] {
            if (store.useIdentityToken("the-same-token", kNow + 60'000, kNow)) ++spentIdentity;
            auto r = store.registerDevice("a@test", {id, "D", "phone", "k-" + id}, kNow, kLimit);
            if (r) {
              ++registered;
            } else if (r.error() == RegisterError::tooManyDevices) {
              ++refused;
            }
          });
          // Every node tries the same refresh token.
          store.transaction([&] {
            if (auto owner = store.consumeRefreshToken(tokens.refreshToken, kNow)) {
              (void)store.issueTokens(*owner, kNow, 3600);
              ++refreshed;
            }
          });
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "node " << n << ": " << e.what();
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(registered, static_cast<int>(kLimit) - 1);
  EXPECT_EQ(registered + refused, kNodes * kTries);
  EXPECT_EQ(nodes[0]->devices(*first).size(), kLimit);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(spentIdentity, 1);
}

TEST_F(PostgresCloudStoreTest, NodesStartingAtOnceMigrateTheSchemaOnce) {
  auto fresh = server_->createDatabase();
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  std::vector<std::string> errors(4);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      auto store = CloudStore::open(server_->uri(fresh));
      if (store) {
        ++opened;
      } else {
        errors[i] = store.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, 4) << errors[0] << errors[1] << errors[2] << errors[3];
  EXPECT_EQ(server_->admin(fresh, "SELECT version FROM schema_version"),
            std::to_string(cloud::kCloudSchemaVersion));
}

TEST_F(PostgresCloudStoreTest, AServerThatCannotBeReachedFailsTheOpenWithoutThePassword) {
  auto uri = server_->uri("ombrel_nothing");
  auto refused = CloudStore::open(uri);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("ombrel_nothing"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find(server_->password()), std::string::npos) << refused.error();

  auto wrong = "postgresql://ombrel:wrong-password@127.0.0.1:" + std::to_string(server_->port()) +
               "/postgres";
  refused = CloudStore::open(wrong);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("password authentication failed"), std::string::npos)
      << refused.error();
  EXPECT_EQ(refused.error().find("wrong-password"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace ombrel::test
