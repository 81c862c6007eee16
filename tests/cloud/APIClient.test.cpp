// The API client against a real ombrel-cloud: sign-in, refresh, errors and sign-out.
#include "TovrandKit/Cloud/APIClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"

namespace ombrel::test {
namespace {

// A store whose reads and writes fail, as a locked or unreachable keychain does.
class FailingTokenStore final : public TokenStoring {
 public:
  // The same error comes back from reads and writes, so a test can compare the reported error with
  // a known KeychainError.
  std::expected<std::optional<Tokens>, KeychainError> load() override {
    return std::unexpected(KeychainError{-25308});
  }
  std::expected<void, KeychainError> save(const std::optional<Tokens>&) override {
    // Counts attempts, not successes, so a test can tell a single try from a retry or from no
    // write at all.
    ++saves;
    return std::unexpected(KeychainError{-25308});
  }
  int saves = 0;
};

// A store whose reads wait until it is opened, as a keychain waiting on its unlock prompt does.
class GatedTokenStore final : public TokenStoring {
 public:
  // Blocks the calling thread while the gate is closed. The wait releases mutex_, which is what
  // lets waiting() see the raised count and open() set the flag. With the gate open the predicate
  // holds at once and the call passes straight through.
  std::expected<std::optional<Tokens>, KeychainError> load() override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    opened_.wait(lock, [this] { return open_; });
    --waiting_;
    return inner_.load();
  }
  // Writes are not gated: they skip mutex_ and reach the inner store even while a read is blocked.
  std::expected<void, KeychainError> save(const std::optional<Tokens>& tokens) override {
    return inner_.save(tokens);
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  // Starts open so that a sign-in can finish before the test closes the gate.
  bool open_ = true;
  int waiting_ = 0;
  MemoryTokenStore inner_;
};

// Changing keyFill while keeping the id gives the same device with another public key, which the
// server answers with key_mismatch.
DeviceInfo macInfo(const std::string& id = "mac-1", char keyFill = 'k') {
  return DeviceInfo{id, "Test Mac", DeviceKind::mac, fakePublicKey(keyFill)};
}

class APIClientTest : public ::testing::Test {
 protected:
  // Runs before each test, so the accounts and request counts a test sees come from its own server
  // process. Tests compare absolute counts and depend on this.
  void SetUp() override {
    cloud_ = CloudProcess::start();
    client_ = makeClient(ServerConfig{cloud_->url()}, store_);
  }

  // Clients made here share the fixture's session and queue and differ only in server address and
  // token store. Passing store_ again gives two clients the same tokens.
  std::shared_ptr<APIClient> makeClient(ServerConfig config, std::shared_ptr<TokenStoring> store) {
    return APIClient::create(std::move(config), std::move(store), session_, queue_);
  }

  // Turns a callback operation into a returned result by running the queue until the completion
  // has fired. T cannot be deduced from the std::function parameter, so callers name it. On a
  // timeout the expectation fails and a transport error comes back in place of a result.
  template <typename T>
  APIClient::Result<T> await(std::function<void(APIClient::Completion<T>)> operation) {
    std::optional<APIClient::Result<T>> out;
    operation([&out](APIClient::Result<T> result) { out = std::move(result); });
    EXPECT_TRUE(queue_.waitUntil([&] { return out.has_value(); }));
    if (!out) return std::unexpected(APIError::transport("test timed out"));
    return std::move(*out);
  }

  // The error text is only evaluated when the expectation fails, so a successful result is never
  // asked for its error. A failed sign-in yields empty Tokens and the test carries on.
  Tokens signIn(const std::string& email = "a@test", const DeviceInfo& device = macInfo()) {
    auto tokens = await<Tokens>([&](auto done) { client_->devSignIn(email, device, done); });
    EXPECT_TRUE(tokens) << toString(tokens.error());
    return tokens.value_or(Tokens{});
  }

  // A second device of the same account, with its own client and token store.
  std::shared_ptr<APIClient> signInPhone(std::shared_ptr<TokenStoring> phoneStore) {
    // Uses the same email as signIn's default, which puts both devices in one account. Returns
    // null when the sign-in fails, so callers assert on the pointer first.
    auto phone = makeClient(ServerConfig{cloud_->url()}, std::move(phoneStore));
    auto tokens = await<Tokens>([&](auto done) {
      phone->devSignIn("a@test", DeviceInfo{"phone-1", "Phone", DeviceKind::phone, fakePublicKey()},
                       done);
    });
    return tokens ? phone : nullptr;
  }

  // A failed read and an empty store both come out as nullopt.
  std::optional<Tokens> stored() { return store_->load().value_or(std::nullopt); }

  // Members are destroyed in reverse order: the fixture lets go of client_ first, while the store,
  // session, queue and server it was given still exist. Keep client_ last.
  std::unique_ptr<CloudProcess> cloud_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<APIClient> client_;
};

TEST_F(APIClientTest, DevSignInSavesTheTokensWithTheirExpiry) {
  auto tokens = signIn();
  EXPECT_EQ(tokens.deviceId, "mac-1");
  EXPECT_FALSE(tokens.accountId.empty());
  ASSERT_TRUE(tokens.expiresAt);
  // The client adds the server's one-hour lifetime to the queue's wall clock. The exact comparison
  // holds only because that clock reads the same here as when the answer was handled.
  EXPECT_EQ(*tokens.expiresAt, queue_.wallNow() + std::chrono::hours(1));
  // The completion runs after the save: by the time the caller has the tokens, the store holds the
  // same ones.
  EXPECT_EQ(stored(), tokens);
}

TEST_F(APIClientTest, SignInFailuresCarryTheServersCodeAndStatus) {
  signIn("a@test", macInfo("mac-1"));
  // mac-1 already belongs to the account of a@test, so another account cannot claim it.
  auto elsewhere =
      await<Tokens>([&](auto done) { client_->devSignIn("b@test", macInfo("mac-1"), done); });
  EXPECT_EQ(elsewhere.error(), APIError::server("device_owned_elsewhere", 409));
  auto otherKey =
      await<Tokens>([&](auto done) { client_->devSignIn("a@test", macInfo("mac-1", 'q'), done); });
  EXPECT_EQ(otherKey.error(), APIError::server("key_mismatch", 409));
  auto apple = await<Tokens>(
      [&](auto done) { client_->appleSignIn("identity", "nonce", macInfo("mac-1"), done); });
  // An identity token that does not verify is a 401, which sign-in reports as unauthorized.
  EXPECT_EQ(apple.error(), APIError::unauthorized());
  // A failed sign-in leaves the earlier tokens in place.
  EXPECT_TRUE(stored());
}

TEST_F(APIClientTest, AnUnreachableServerIsATransportError) {
  // Shares store_ but points at a loopback port where no server is expected to listen, so the
  // connection itself fails.
  auto nowhere = makeClient(ServerConfig{"http://127.0.0.1:1"}, store_);
  auto result = await<Tokens>([&](auto done) { nowhere->devSignIn("a@test", macInfo(), done); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().as<APIError::Transport>());
  // Only the presence of a message is checked, since its wording comes from the network layer.
  EXPECT_FALSE(result.error().as<APIError::Transport>()->message.empty());
}

TEST_F(APIClientTest, TwoConcurrentUnauthorizedRequestsShareOneRefresh) {
  auto before = signIn();
  // Makes the server refuse the access token while the stored expiry still looks good, so the
  // client learns of it only from the 401s.
  ASSERT_TRUE(cloud_->control("expire?deviceId=mac-1"));
  // Holding the refresh answer makes sure both 401s arrive while it is in flight.
  ASSERT_TRUE(cloud_->control("hold?path=/v1/auth/refresh&ms=400"));
  std::optional<APIClient::Result<std::vector<AccountDevice>>> first, second;
  client_->devices([&](auto result) { first = std::move(result); });
  client_->devices([&](auto result) { second = std::move(result); });
  ASSERT_TRUE(queue_.waitUntil([&] { return first && second; }));
  ASSERT_TRUE(*first) << toString(first->error());
  ASSERT_TRUE(*second) << toString(second->error());
  EXPECT_EQ((*first)->size(), 1u);
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), 1);
  // Two refused requests plus one retry of each with the new token make four.
  EXPECT_EQ(cloud_->requestCount("GET /v1/devices"), 4);
  EXPECT_NE(stored()->accessToken, before.accessToken);
}

TEST_F(APIClientTest, ARefusedRefreshRemovesTheTokensAndLaterCallsMakeNoRequest) {
  auto tokens = signIn();
  // Saved behind the client's back: the past expiry forces a refresh before the token is handed
  // out, and the server does not accept this refresh token. It works because the client takes the
  // tokens from the store for each operation.
  tokens.refreshToken = "revoked";
  tokens.expiresAt = queue_.wallNow() - std::chrono::seconds(1);
  store_->save(tokens);
  auto result = await<std::string>([&](auto done) { client_->validAccessToken(done); });
  EXPECT_EQ(result.error(), APIError::unauthorized());
  EXPECT_FALSE(stored());
  // Counted after the refusal, so the comparison below shows that the later call does not try the
  // refresh again.
  auto refreshes = cloud_->requestCount("POST /v1/auth/refresh");
  auto again = await<std::vector<AccountDevice>>([&](auto done) { client_->devices(done); });
  EXPECT_EQ(again.error(), APIError::unauthorized());
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), refreshes);
  EXPECT_EQ(cloud_->requestCount("GET /v1/devices"), 0);
}

struct ExpiryCase {
  const char* name;
  std::optional<std::chrono::seconds> expiresIn;  // none: no expiry stored
  bool refreshes;
};

// The cases sit one second on either side of the 60-second limit: 59 s left refreshes, 61 s left
// does not. Exactly 60 s is not covered. A token without an expiry is used as it is.
TEST_F(APIClientTest, ATokenIsRefreshedBeforeUseOnlyWithinAMinuteOfItsExpiry) {
  const ExpiryCase cases[] = {
      {"59 s left", std::chrono::seconds(59), true},
      {"already expired", std::chrono::seconds(-5), true},
      {"61 s left", std::chrono::seconds(61), false},
      {"no expiry", std::nullopt, false},
  };
  auto tokens = signIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, because the earlier refreshing cases have replaced the stored
    // access token that the checks below compare with.
    auto current = *stored();
    current.expiresAt = c.expiresIn ? std::optional(queue_.wallNow() + *c.expiresIn) : std::nullopt;
    store_->save(current);
    auto refreshes = cloud_->requestCount("POST /v1/auth/refresh");
    auto token = await<std::string>([&](auto done) { client_->validAccessToken(done); });
    ASSERT_TRUE(token);
    EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), refreshes + (c.refreshes ? 1 : 0));
    // The token differs from the earlier one exactly when a refresh was expected. The next check
    // holds in both cases: what is handed out is what is stored.
    EXPECT_EQ(*token == current.accessToken, !c.refreshes);
    EXPECT_EQ(*token, stored()->accessToken);
  }
}

struct LifetimeCase {
  const char* name;
  // Kept as text and pasted into the JSON unquoted, so the parser meets the number exactly as
  // written, for example "expiresIn":8e9.
  const char* expiresIn;
  bool future;
};

// 8e9 seconds is about 253 years. Added to a present-day date, that passes the roughly 292 years
// after 1970 that a 64-bit nanosecond count can hold. The checks ask only for a result more than
// 80 years away on the right side, not for a particular limit.
TEST_F(APIClientTest, AbsurdTokenLifetimesAreClampedInsteadOfOverflowing) {
  const LifetimeCase cases[] = {
      {"8e9 seconds", "8e9", true},
      {"largest double", "1.7976931348623157e308", true},
      {"-8e9 seconds", "-8e9", false},
      {"-1e300 seconds", "-1e300", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = std::string(R"({"accountId":"acct","deviceId":"mac-1","accessToken":"canned",)") +
                R"("refreshToken":"r","expiresIn":)" + c.expiresIn + "}";
    // A canned answer serves one request unless a count is given, so each case sets up its own
    // before signing in.
    ASSERT_TRUE(cloud_->control("answer?path=/v1/auth/dev&status=200", body));
    auto tokens = signIn();
    ASSERT_TRUE(tokens.expiresAt);
    if (c.future) {
      EXPECT_GT(*tokens.expiresAt, queue_.wallNow() + std::chrono::years(80));
      // Far from expiry: used as it is, without a refresh.
      auto token = await<std::string>([&](auto done) { client_->validAccessToken(done); });
      EXPECT_EQ(token.value_or(""), "canned");
    } else {
      EXPECT_LT(*tokens.expiresAt, queue_.wallNow() - std::chrono::years(80));
    }
  }
  // The cases in the past never ask for a token, so no case has a reason to refresh.
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), 0);
}

TEST_F(APIClientTest, AKeychainWaitingToBeUnlockedStallsNoSocket) {
  auto gated = std::make_shared<GatedTokenStore>();
  client_ = makeClient(ServerConfig{cloud_->url()}, gated);
  auto tokens = signIn();
  SocketClient socket(queue_, session_);
  // Opened on the same session as the client, so a store read that blocked the session's work
  // would hold up this socket too.
  socket.open(cloud_->url(), "mac-1", tokens.accessToken);
  // The first message shows that the connection is up before the gate closes.
  ASSERT_EQ(socket.next()["type"], "presence_snapshot");

  gated->close();
  std::optional<APIClient::Result<std::string>> token;
  client_->validAccessToken([&](auto result) { token = std::move(result); });
  // The ping must go out only once the read is really blocked; otherwise it could be answered
  // before the stall begins and prove nothing.
  ASSERT_TRUE(eventually(queue_, [&] { return gated->waiting(); }));
  // The outer optional tells whether the callback ran, the inner one whether it brought an error.
  std::optional<std::optional<TransportError>> pong;
  socket.task().sendPing([&](std::optional<TransportError> error) { pong = error; });
  bool answered = queue_.waitUntil([&] { return pong.has_value(); });
  // Opened before the result is checked, so the blocked read is released even when the ping went
  // unanswered.
  gated->open();
  EXPECT_TRUE(answered) << "the ping waited for the keychain";
  ASSERT_TRUE(queue_.waitUntil([&] { return token.has_value(); }));
  EXPECT_EQ(token->value_or(""), tokens.accessToken);
}

TEST_F(APIClientTest, OperationsInFlightFinishButReportNothingOnceTheOwnersLetGo) {
  signIn();
  // Holding the answer keeps the sign-out in flight while the client is let go.
  ASSERT_TRUE(cloud_->control("hold?path=/v1/devices/mac-1&ms=300"));
  bool reported = false;
  client_->signOut([&] { reported = true; });
  client_.reset();
  // The fixture's reference is gone, yet the store still empties: the running sign-out completes
  // its work without the owner.
  ASSERT_TRUE(eventually(queue_, [&] { return !stored(); }));
  // Nothing reaches the queue, which could be gone by now.
  queue_.waitUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(reported);
  EXPECT_EQ(queue_.pendingCount(), 0u);
  EXPECT_EQ(cloud_->requestCount("DELETE /v1/devices/mac-1"), 1);
}

TEST_F(APIClientTest, ASecond401AfterTheRefreshFailsUnauthorizedAndKeepsTheTokens) {
  signIn();
  Json refused{{"error", "unauthorized"}};
  // Two refusals cover the first request and its retry, so the client meets a 401 even with a
  // fresh token.
  ASSERT_TRUE(cloud_->control("answer?path=/v1/ice&status=401&count=2", refused.dump()));
  auto result = await<std::vector<IceServer>>([&](auto done) { client_->iceServers(done); });
  EXPECT_EQ(result.error(), APIError::unauthorized());
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), 1);
  // The refresh itself succeeded, so the tokens stay. They are removed only when the refresh is
  // refused.
  EXPECT_TRUE(stored());
}

struct CannedCase {
  const char* name;
  int status;
  std::string body;
  APIError expected;
};

// An error answer keeps its own status, with its code taken from the body or built as http_ plus
// the status. A success answer that cannot be read becomes bad_response with a fixed 200, even
// when the server sent 204 or 201.
TEST_F(APIClientTest, ErrorAnswersAndMalformedBodiesMapToServerErrors) {
  signIn();
  const CannedCase cases[] = {
      {"error body", 409, R"({"error":"busy"})", APIError::server("busy", 409)},
      {"no error body", 503, "Service Unavailable", APIError::server("http_503", 503)},
      {"no content", 204, "", APIError::server("bad_response", 200)},
      {"wrong shape", 200, R"({"devices":[{"id":"x"}]})", APIError::server("bad_response", 200)},
      {"created, not a list", 201, R"({"devices":{}})", APIError::server("bad_response", 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        cloud_->control("answer?path=/v1/devices&status=" + std::to_string(c.status), c.body));
    auto result = await<std::vector<AccountDevice>>([&](auto done) { client_->devices(done); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
  // The access token is a number here instead of a string, so the refresh answer is malformed as
  // well.
  ASSERT_TRUE(cloud_->control("answer?path=/v1/auth/refresh&status=200", R"({"accessToken":1})"));
  auto refreshed = await<Tokens>([&](auto done) { client_->refresh(done); });
  EXPECT_EQ(refreshed.error(), APIError::server("bad_response", 200));
}

TEST_F(APIClientTest, IceServersAcceptASingleUrlString) {
  signIn();
  ASSERT_TRUE(cloud_->control(
      "answer?path=/v1/ice&status=200",
      R"({"iceServers":[{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}]})"));
  auto servers = await<std::vector<IceServer>>([&](auto done) { client_->iceServers(done); });
  ASSERT_TRUE(servers);
  // The bare string becomes a list with one URL.
  EXPECT_EQ(*servers, (std::vector<IceServer>{{{"turn:127.0.0.1:3478"}, "u", "c"}}));
  // The canned answer is used up, so this is the server's own reply: an empty list, which is a
  // success and not an error.
  auto empty = await<std::vector<IceServer>>([&](auto done) { client_->iceServers(done); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(APIClientTest, ABaseURLWithItsOwnPathStillUsesTheRootPaths) {
  // The /api/ part is dropped when request addresses are built: the sign-in and the device list
  // work only if they go to /v1 at the root.
  client_ = makeClient(ServerConfig{cloud_->url() + "/api/"}, store_);
  signIn();
  auto devices = await<std::vector<AccountDevice>>([&](auto done) { client_->devices(done); });
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->at(0).id, "mac-1");
  EXPECT_EQ(devices->at(0).kind, DeviceKind::mac);
}

TEST_F(APIClientTest, RemovingDevicesEncodesTheIdAndReportsAnotherAccountsAsNotFound) {
  signIn();
  auto phoneStore = std::make_shared<MemoryTokenStore>();
  auto phone = signInPhone(phoneStore);
  ASSERT_TRUE(phone);
  auto stranger = await<void>([&](auto done) { client_->removeDevice("nobody here", done); });
  EXPECT_EQ(stranger.error(), APIError::server("not_found", 404));
  // The space has to be encoded to travel in the URL, while the server counts the request under
  // the decoded path.
  EXPECT_EQ(cloud_->requestCount("DELETE /v1/devices/nobody here"), 1);
  EXPECT_TRUE(await<void>([&](auto done) { client_->removeDevice("phone-1", done); }));
  auto devices = await<std::vector<AccountDevice>>([&](auto done) { client_->devices(done); });
  EXPECT_EQ(devices->size(), 1u);
  // The removed device's tokens no longer work, and its refresh fails: it is signed out.
  auto phoneDevices = await<std::vector<AccountDevice>>([&](auto done) { phone->devices(done); });
  EXPECT_EQ(phoneDevices.error(), APIError::unauthorized());
  EXPECT_FALSE(phoneStore->load().value_or(std::nullopt));
}

TEST_F(APIClientTest, SignOutRemovesThisDeviceAndTheTokens) {
  signIn();
  auto phoneStore = std::make_shared<MemoryTokenStore>();
  auto phone = signInPhone(phoneStore);
  ASSERT_TRUE(phone);
  bool done = false;
  client_->signOut([&] { done = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return done; }));
  EXPECT_FALSE(stored());
  // Asked through the phone, because the signed-out client has no tokens left to list the
  // account's devices with.
  auto devices = await<std::vector<AccountDevice>>([&](auto d) { phone->devices(d); });
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).id, "phone-1");
}

TEST_F(APIClientTest, SignOutWithTheServerUnreachableStillForgetsTheTokens) {
  signIn();
  // Shares store_ with the signed-in client, so it signs out with valid tokens but cannot reach
  // the server to remove the device.
  auto offline = makeClient(ServerConfig{"http://127.0.0.1:1"}, store_);
  bool done = false;
  offline->signOut([&] { done = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return done; }));
  EXPECT_FALSE(stored());
}

TEST_F(APIClientTest, DeletingTheAccountForgetsTheTokensOnlyOnSuccess) {
  signIn();
  ASSERT_TRUE(cloud_->control("answer?path=/v1/account&status=500"));
  auto failed = await<void>([&](auto done) { client_->deleteAccount(done); });
  EXPECT_EQ(failed.error(), APIError::server("http_500", 500));
  // Unlike sign-out, a failed deletion keeps the tokens, and the second attempt below needs them.
  EXPECT_TRUE(stored());
  EXPECT_TRUE(await<void>([&](auto done) { client_->deleteAccount(done); }));
  EXPECT_FALSE(stored());
  EXPECT_EQ(cloud_->requestCount("DELETE /v1/account"), 2);
}

TEST_F(APIClientTest, ForgetTokensClearsTheStoreWithoutARequestBeforeLaterOperations) {
  signIn();
  // There is no completion to wait for. The next call is made at once and must still find the
  // store empty, so the client has to handle the two in order.
  client_->forgetTokens();
  auto result = await<std::string>([&](auto done) { client_->validAccessToken(done); });
  EXPECT_EQ(result.error(), APIError::unauthorized());
  EXPECT_FALSE(stored());
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/refresh"), 0);
}

// The signaling connection forgets the tokens from the main thread; a keyring that waits on D-Bus
// or on its unlock prompt must not stall it there.
TEST_F(APIClientTest, ForgettingTokensLeavesTheStoreToTheClientsOwnThread) {
  class RecordingStore final : public TokenStoring {
   public:
    std::expected<std::optional<Tokens>, KeychainError> load() override { return inner.load(); }
    std::expected<void, KeychainError> save(const std::optional<Tokens>& tokens) override {
      // The save arrives on another thread than the one that reads savedOn, so both sides take the
      // mutex.
      std::lock_guard lock(mutex);
      savedOn = std::this_thread::get_id();
      return inner.save(tokens);
    }
    std::mutex mutex;
    // Empty until a save happens, which separates "never saved" from "saved on the wrong thread".
    std::optional<std::thread::id> savedOn;
    MemoryTokenStore inner;
  };
  auto store = std::make_shared<RecordingStore>();
  auto client = makeClient(ServerConfig{cloud_->url()}, store);
  client->forgetTokens();
  // Also serves as the wait for forgetTokens: operations run in order, so the save is over once
  // this one reports.
  auto result = await<std::string>([&](auto done) { client->validAccessToken(done); });
  EXPECT_EQ(result.error(), APIError::unauthorized());
  std::lock_guard lock(store->mutex);
  ASSERT_TRUE(store->savedOn);
  // The test's own thread runs the queue and so plays the main thread here.
  EXPECT_NE(*store->savedOn, std::this_thread::get_id());
}

TEST_F(APIClientTest, ASignInWhoseTokensTheStoreRefusesFailsWithTheStoresError) {
  auto refusing = std::make_shared<FailingTokenStore>();
  auto client = makeClient(ServerConfig{cloud_->url()}, refusing);
  auto tokens = await<Tokens>([&](auto done) { client->devSignIn("a@test", macInfo(), done); });
  ASSERT_FALSE(tokens);
  // The server accepted the sign-in, but the caller gets the store's error inside notStored
  // instead of tokens that would be lost.
  EXPECT_EQ(tokens.error(), APIError::notStored(KeychainError{-25308}));
  EXPECT_EQ(refusing->saves, 1);
}

TEST_F(APIClientTest, AnUnreadableStoreIsReportedAsKeychainUnavailable) {
  auto failing = std::make_shared<FailingTokenStore>();
  auto client = makeClient(ServerConfig{cloud_->url()}, failing);
  auto token = await<std::string>([&](auto done) { client->validAccessToken(done); });
  EXPECT_EQ(token.error(), APIError::transport("Keychain unavailable"));
  auto refreshed = await<Tokens>([&](auto done) { client->refresh(done); });
  EXPECT_EQ(refreshed.error(), APIError::transport("Keychain unavailable"));
  bool done = false;
  client->signOut([&] { done = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return done; }));
  // Only the sign-out writes: it tries once to clear the store and completes even though that
  // fails. The token request and the refresh stop at the failed read.
  EXPECT_EQ(failing->saves, 1);
  // Without readable tokens there is no device id or access token to send, so no removal is
  // requested.
  EXPECT_EQ(cloud_->requestCount("DELETE /v1/devices/mac-1"), 0);
}

TEST_F(APIClientTest, RequestsThatOutliveTheirTimeoutFailAsTransportErrors) {
  // The client's 20-second limit is the network layer's; shown here with a short one.
  HttpRequest request;
  request.url = cloud_->url() + "/v1/ice";
  // Far shorter than the 2000 ms the answer is held, so the timeout comes first.
  request.timeout = std::chrono::milliseconds(200);
  ASSERT_TRUE(cloud_->control("hold?path=/v1/ice&ms=2000"));
  std::optional<HttpResult> result;
  // Goes straight to the session without a client. The poster brings the result to the queue,
  // where the wait below picks it up.
  session_->perform(request, std::make_shared<MainPoster>(queue_),
                    [&](HttpResult r) { result = std::move(r); });
  ASSERT_TRUE(queue_.waitUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "The request timed out.");
}

}  // namespace
}  // namespace ombrel::test
