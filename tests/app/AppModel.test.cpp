// The app model against a real ombrel-cloud on loopback, the Secret Service of the test D-Bus
// session, real settings and paired-device files, and virtual time. The session host and the
// pairing controller are recorders behind the model's seams; everything between them and the
// cloud (API client, signaling, sealing, stores) is the real thing.
#include "Tovrand/App/AppModel.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"
#include "Tovrand/App/Testing/RecordingHost.h"
#include "Tovrand/App/Testing/SettablePermissions.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Headless/HostProcess.h"
#include "Tovrand/Pairing/Testing/ManualApprovalPrompt.h"
#include "Tovrand/System/Testing/ManualLockSignals.h"
#include "TovrandKit/Identity/IdentityStore.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Stores/KeychainTokenStore.h"
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"
#include "TovrandKit/Stores/Linux/SecretStoreTesting.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// The platform side of keep-awake: which assertions are held, in the order they were taken.
class RecordingBlocker final : public DisplaySleepBlocker {
 public:
  // The vector belongs to the fixture and is held by reference, so it has to outlive the model
  // that owns this blocker. In return, a test can go on reading the transitions after the model is
  // gone, and two models started in turn write to the same list.
  explicit RecordingBlocker(std::vector<bool>& transitions) : transitions_(transitions) {}
  // Succeeds on each call. The tokens count up from 1, so the first hold returns 1 and the second
  // 2.
  std::optional<std::uint32_t> hold(const std::string&) override {
    transitions_.push_back(true);
    return ++next_;
  }
  // The token is ignored: the record tells in which order holds and releases came, not which hold
  // was released.
  void release(std::uint32_t) override { transitions_.push_back(false); }

 private:
  std::vector<bool>& transitions_;
  std::uint32_t next_ = 0;
};

// A keychain that cannot be reached at all.
class UnreachableSecrets final : public SecretStore {
 public:
  // Returns an error and not an empty optional. "No such item" would mean that nothing was stored,
  // while this leaves the caller unable to tell, and the model treats the two differently: no
  // tokens is signed out, unreadable tokens count as signed in.
  std::expected<std::optional<Bytes>, KeychainError> read(std::string_view,
                                                          std::string_view) override {
    return std::unexpected(KeychainError{KeychainError::kNotAvailable});
  }
  std::expected<void, KeychainError> write(std::string_view, std::string_view,
                                           std::span<const std::uint8_t>) override {
    return std::unexpected(KeychainError{KeychainError::kNotAvailable});
  }
  // Has to accept the call without effect, because TearDown removes both items through whatever
  // store `secrets_` holds at that moment.
  void remove(std::string_view, std::string_view) override {}
  std::string description() const override { return "unreachable"; }
};

// The test session's keyring, which refuses to store one service's items, as a keyring does whose
// collection was locked after the start with nobody there to unlock it.
class RefusingWritesOf final : public SecretStore {
 public:
  // Shares ownership of the wrapped store, so a test can put the wrapper in the place of the very
  // pointer it was built from.
  RefusingWritesOf(std::shared_ptr<SecretStore> inner, std::string service)
      : inner_(std::move(inner)), service_(std::move(service)) {}
  std::expected<std::optional<Bytes>, KeychainError> read(std::string_view service,
                                                          std::string_view account) override {
    return inner_->read(service, account);
  }
  std::expected<void, KeychainError> write(std::string_view service, std::string_view account,
                                           std::span<const std::uint8_t> data) override {
    // The comparison is on the exact service name. With the token service refused, the identity is
    // still written and read as usual, so a test sees a failed token save and no other keychain
    // trouble.
    if (service == service_) {
      return std::unexpected(KeychainError{KeychainError::kInteractionNotAllowed});
    }
    return inner_->write(service, account, data);
  }
  // Forwarded even for the refused service, so that TearDown can clear the real keyring through
  // the wrapper.
  void remove(std::string_view service, std::string_view account) override {
    inner_->remove(service, account);
  }
  std::string description() const override { return inner_->description(); }

 private:
  std::shared_ptr<SecretStore> inner_;
  std::string service_;
};

// What the phone side of the test sees of the host: the host's identity as a paired Mac.
class OneMac final : public PeerLookup {
 public:
  // Used as the key lookup when a phone opens a sealed message: with the host's real public key in
  // it, opening succeeds for what the host itself signed.
  explicit OneMac(PairedPeer mac) : mac_(std::move(mac)) {}
  std::optional<PairedPeer> peer(std::string_view id) const override {
    // A sender with another id is unknown, so a message that claims to come from a different
    // device cannot be opened with this lookup.
    if (id == mac_.deviceId) return mac_;
    return std::nullopt;
  }

 private:
  PairedPeer mac_;
};

// Holds everything a model needs and outlives each model built from it. `startModel` reads the
// fields at the time of the call, so a test that wants other secrets, settings, tokens or
// permissions changes them first. The work of the model, the API client and the phones' sockets
// runs on `queue_`, so nothing moves on until the test waits or advances time; what a call does at
// once can be checked right after it.
class AppModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_SESSION_BUS();
    ASSERT_TRUE(SecretServiceStore::isAvailable()) << "the session bus has no Secret Service";
    // A new service for each test: its accounts, devices and counters start empty, which is what
    // lets a test expect zero handshakes or exactly one DELETE request.
    cloud_ = CloudProcess::start();
    settings_ = std::make_shared<UserSettings>(folder_ / "settings.json");
    // Set before any model exists, because the model takes its server address from these settings
    // when it is created.
    settings_->set(UserSettings::kServerURL, cloud_->url());
    settings_->set(UserSettings::kIceLoopbackOnly, true);
    // The sink captures the fixture, so TearDown has to put the previous one back before the
    // fixture goes away. The lock is there because records may be logged from threads other than
    // the test's.
    previousSink_ = Log::setSink([this](const LogRecord& record) {
      std::lock_guard lock(logMutex_);
      logged_.push_back(record);
    });
  }

  void TearDown() override {
    // Printed first, while the service still exists. The pointer can be null here: SetUp may have
    // stopped before the start, and one test shuts the service down itself.
    if (HasFailure() && cloud_) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    // The model goes first and the queue is then drained, so that work it left behind runs while
    // the session, the stores and the log sink that it may use are still there.
    model_.reset();
    queue_.runUntilIdle();
    Log::setSink(previousSink_);
    // The keyring belongs to the whole test session and not to this fixture, so items left here
    // would stay in it after the test.
    secrets_->remove(identityService_, "default");
    secrets_->remove(tokenService_, "default");
    std::filesystem::remove_all(folder_);
  }

  // Builds a new set for each model, since the sleep blocker is handed over for good. What is
  // shared between two models of one test is the settings, the recorders and the files, which is
  // how a restart of the application is played.
  AppModel::Dependencies dependencies() {
    AppModel::Dependencies d;
    d.queue = &queue_;
    d.settings = settings_;
    d.http = http_;
    d.tokenService = tokenService_;
    // Opened anew from the file, so a later model sees what an earlier one stored there and
    // nothing that was kept in memory alone.
    d.pairedPeers = std::make_shared<PairedPeers>(peersFile());
    d.macName = [] { return std::string("Test Mac"); };
    d.lockSignals = [] { return std::make_unique<ManualLockSignals>(); };
    d.sleepBlocker = std::make_unique<RecordingBlocker>(assertions_);
    d.loginItem = loginItem_;
    d.permissions = permissions_;
    if (realHost_) {
      // The application's own: the host service.
      d.makeHost = HostProcess::hostServiceFactory(queue_, permissions_);
      return d;
    }
    // Every model of a test gets the same recorder, so what it recorded adds up across restarts.
    // The options are kept because a test checks that the loopback setting reaches the host.
    d.makeHost = [this](std::shared_ptr<APIClient>, LockMonitor&, AppModel::HostOptions options) {
      hostOptions_ = options;
      return host_;
    };
    d.approvalPrompt = prompt_;
    // A constant factor keeps the retry delays the same from run to run, so virtual time can be
    // advanced past them with a known margin.
    d.jitter = [] { return 1.0; };
    return d;
  }

  // What the application reads from the keychain before it builds the model, read here at once.
  KeychainStartup keychain() {
    // Goes through `secrets_` as it is now, so a test that swaps the store has to do so before
    // starting the model.
    return KeychainStartup::load({.secrets = secrets_,
                                  .choice = {},
                                  .identityService = identityService_,
                                  .tokenService = tokenService_});
  }
  // The new model is complete before the old one, if there is one, is released. A test that plays
  // a restart therefore resets `model_` first; otherwise two models would share the stores for a
  // moment.
  void startModel() { model_ = AppModel::create(dependencies(), keychain()); }

  // The identity the model will load, made before it starts.
  DeviceIdentity macIdentity() {
    // Writes the identity to the same keychain item that the model reads later. That is how a test
    // knows the Mac's id and key before the start and can sign in or store tokens for it.
    auto identity = IdentityStore(identityService_, true, secrets_).loadOrCreate();
    EXPECT_TRUE(identity) << identity.error().text();
    return *identity;
  }

  // Signs the Mac in to "a@test" through a client of its own, which leaves the tokens in the
  // model's keychain item.
  void signInMac(const DeviceIdentity& mac) {
    // The same service name as the model's own token store. The tokens are issued for `mac`, so
    // the model finds tokens that match its identity and starts in the ready phase.
    auto store = std::make_shared<KeychainTokenStore>(tokenService_, secrets_);
    auto api = APIClient::create(ServerConfig{cloud_->url()}, store, http_, queue_);
    std::optional<APIClient::Result<Tokens>> result;
    api->devSignIn("a@test", mac.deviceInfo("Test Mac", DeviceKind::mac),
                   [&](auto r) { result = std::move(r); });
    // A failed assertion here leaves this helper and not the calling test, which then goes on
    // without tokens and fails at its first wait for the online state.
    ASSERT_TRUE(queue_.waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result) << toString(result->error());
  }

  // An identity token for `email` from the service's developer issuer and its nonce, as a
  // browser sign-in would bring back.
  AppleCredential identityToken(const std::string& email) { return devCredential(*cloud_, email); }
  // For a sign-in posted straight to the service, past the model and its API client, so that
  // another account can take hold of this Mac's id.
  static std::string devSignInBody(const std::string& email, const DeviceInfo& device) {
    return Json{{"email", email},
                {"device",
                 {{"id", device.id},
                  {"name", device.name},
                  {"kind", "mac"},
                  {"publicKey", device.publicKey}}}}
        .dump();
  }

  std::optional<Tokens> storedTokens() {
    // A keychain that cannot be read and one without tokens both come back as nullopt, so an empty
    // result does not tell them apart.
    return KeychainTokenStore(tokenService_, secrets_).load().value_or(std::nullopt);
  }

  bool waitFor(SignalingState state) {
    // Runs the queue until the state is reached and returns false if the wait gives up. A state
    // that already holds passes at once, so after an action it proves something only if the state
    // was different before or is changed by the action itself.
    return queue_.waitUntil([&] { return model_->signalingState().value() == state; });
  }
  // Counted by the service, so it also reveals a connection that was opened and closed again
  // between two looks at the model.
  int handshakes() { return cloud_->stats()["handshakes"].get<int>(); }
  std::filesystem::path peersFile() const { return folder_ / "paired-peers.json"; }

  std::vector<std::string> appLogLines() {
    // Returns a copy made under the lock, so callers can go through the lines while further
    // records come in.
    std::lock_guard lock(logMutex_);
    std::vector<std::string> lines;
    for (const auto& r : logged_) {
      if (r.category == "app") lines.push_back(r.message);
    }
    return lines;
  }

  // A phone of the same account with a real key, online on the signaling service.
  struct Phone {
    std::string id;
    DeviceIdentity identity;
    std::unique_ptr<SocketClient> socket;
    // The public key stored here is what the model checks signatures against. A message signed
    // with any other key fails as `badSignature`, even when it arrives over this phone's own
    // connection.
    PairedPeer asPaired(std::string name) const {
      return PairedPeer{id, std::move(name), DeviceKind::phone, identity.publicKeyBase64(), {}};
    }
  };
  Phone connectPhone() {
    auto identity = DeviceIdentity::makeEphemeral().value();
    Phone phone{identity.id(), identity, nullptr};
    // The sign-in registers the phone in the Mac's account and yields the token its socket needs,
    // so it has to come before the open.
    auto token = signIn(*cloud_, "a@test", phone.id).accessToken;
    phone.socket = std::make_unique<SocketClient>(queue_, http_);
    phone.socket->open(cloud_->url(), phone.id, token);
    // Takes the first frame off the socket. Left there, it would be what `nextFrame` returns
    // first, since that skips `presence` but not `presence_snapshot`.
    EXPECT_EQ(phone.socket->next()["type"], "presence_snapshot");
    return phone;
  }
  // The sender and the signing key are separate arguments: the socket decides whom the service
  // names as the sender, the signer decides whether the signature fits. Passing a foreign identity
  // as `signer` makes a forged message.
  void sendSealed(Phone& from, const DeviceIdentity& signer, const PeerMessage& message) {
    // The time comes from the test's queue, the clock the model runs on too. With the system's
    // clock the two sides would drift apart as soon as a test advances virtual time by minutes.
    MessageSealer sealer(signer, [this] { return queue_.wallNow(); });
    auto sealed = sealer.seal(message, model_->identity().id());
    ASSERT_TRUE(sealed);
    Json frame{{"to", model_->identity().id()},
               {"type", std::string(message.wireType())},
               {"payload", Json::parse(toString(*sealed))}};
    from.socket->send(frame.dump());
  }
  // What the phone sends after scanning the code on display.
  void sendPairRequest(Phone& phone, const PairingLink& link, const std::string& name) {
    auto info = phone.identity.deviceInfo(name, DeviceKind::phone);
    // The proof covers the device info, name included, together with the secret of the code and
    // the Mac's id. The request must therefore carry this very `info`; one built a second time
    // with another name would not match its proof.
    auto proof = PairingProof::makeProof(link.secret, link.macId, info);
    PairRequest request{link.macId, info, Bytes(proof.begin(), proof.end())};
    // Sent in the open, not sealed: the Mac does not know this phone's key yet, and the request is
    // what brings it.
    phone.socket->send(
        Json{{"to", link.macId}, {"type", "pair_request"}, {"payload", request.toJson()}}.dump());
  }

  // Past every retry and reconnection timer of the model, in virtual time.
  static constexpr auto kRetriesPast = std::chrono::minutes(10);

  // Sent by the host after what a test checks was not answered: it arrives first only if nothing
  // came before it.
  static PeerMessage marker() { return PeerMessage::ConnectAccepted{"marker", false}; }
  void expectNextSealed(Phone& phone, const DeviceIdentity& mac, const PeerMessage& message) {
    // Goes out through the model, which seals it. The check thus covers the way from the host to
    // the phone as well as the order.
    host_->send(phone.id, message);
    auto frame = nextFrame(phone);
    // Null means that nothing arrived before the timeout.
    ASSERT_FALSE(frame.is_null());
    // Opened as the phone would do it, with its own identity and the Mac's public key from the
    // lookup, so a wrong signer fails here and not just a wrong content.
    MessageSealer sealer(phone.identity, [this] { return queue_.wallNow(); });
    OneMac lookup(PairedPeer{mac.id(), "Test Mac", DeviceKind::mac, mac.publicKeyBase64(), {}});
    auto opened = sealer.open(toBytes(frame["payload"].dump()), mac.id(), lookup);
    ASSERT_TRUE(opened) << toString(opened.error());
    EXPECT_EQ(*opened, message);
  }

  // The next relayed frame, skipping presence news.
  Json nextFrame(Phone& phone, std::chrono::milliseconds timeout = 5s) {
    // The timeout applies to each wait anew, so a row of presence frames can stretch the whole
    // call beyond it. A null frame ends the loop.
    for (;;) {
      auto frame = phone.socket->next(timeout);
      if (frame.is_null() || frame["type"] != "presence") return frame;
    }
  }

  std::unique_ptr<CloudProcess> cloud_;
  // Declared before the session, the host and the model, and so destroyed after them.
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> http_ = HttpSession::create();
  std::filesystem::path folder_ = makeScratchFolder("app-model");
  std::shared_ptr<UserSettings> settings_;
  std::shared_ptr<SecretStore> secrets_ = std::make_shared<SecretServiceStore>();
  // A name of its own for each fixture, since the tests share the keyring of one session and would
  // otherwise find each other's identity and tokens.
  std::string identityService_ = testing::uniqueService("com.ombrel.identity.test");
  std::string tokenService_ = testing::uniqueService("com.ombrel.tokens.test");
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<ManualApprovalPrompt> prompt_ = std::make_shared<ManualApprovalPrompt>();
  // Holds (true) and releases (false) of the display-sleep assertion, across models.
  std::vector<bool> assertions_;
  std::shared_ptr<XdgAutostartLoginItem> loginItem_ = std::make_shared<XdgAutostartLoginItem>(
      folder_ / "config", std::vector<std::string>{"ombrel"});
  std::shared_ptr<SettablePermissions> permissions_ = std::make_shared<SettablePermissions>();
  std::optional<AppModel::HostOptions> hostOptions_;
  // Read when the dependencies are built, so it has an effect only on models started after it is
  // set.
  bool realHost_ = false;
  std::shared_ptr<AppModel> model_;
  Log::Sink previousSink_;
  // Guards `logged_`, which the log sink fills and `appLogLines` reads.
  std::mutex logMutex_;
  std::vector<LogRecord> logged_;
};

TEST_F(AppModelTest, StartsOnlineWithTokensOfThisIdentityAndPublishesTheSettings) {
  auto mac = macIdentity();
  signInMac(mac);
  ASSERT_TRUE(loginItem_->setEnabled(true));
  // With input refused from the start, the model has something to report even once it is online,
  // and the poll further down has a change to find.
  permissions_->input = false;
  startModel();
  EXPECT_EQ(model_->identity().id(), mac.id());
  EXPECT_EQ(model_->macName(), "Test Mac");
  EXPECT_EQ(model_->config().baseURL, cloud_->url());
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::ready);
  EXPECT_FALSE(model_->paused().value());
  EXPECT_TRUE(model_->stayAwake().value());
  EXPECT_TRUE(model_->launchAtLogin().value());
  EXPECT_TRUE(model_->screenRecordingGranted().value());
  EXPECT_FALSE(model_->accessibilityGranted().value());
  EXPECT_FALSE(model_->errorMessage().value());
  EXPECT_FALSE(model_->busy().value());
  ASSERT_TRUE(hostOptions_);
  EXPECT_TRUE(hostOptions_->iceLoopbackOnly);
  // Still connecting, because the queue has not run since the model was created: starting the
  // connection is immediate, completing it takes turns.
  EXPECT_EQ(model_->signalingState().value(), SignalingState::connecting);
  EXPECT_EQ(model_->statusTitle(), "Connecting…");
  EXPECT_TRUE(model_->needsAttention());
  ASSERT_TRUE(waitFor(SignalingState::online));
  EXPECT_EQ(model_->statusTitle(), "Online");

  // The permission poll picks up a change within one period, and announces only changes.
  int announced = 0;
  auto subscription = model_->changes().subscribe([&](auto) { ++announced; });
  // A whole period in which nothing changed must stay silent. The change made after it then has to
  // give exactly one announcement, so the count goes 0, 0, 1.
  queue_.advance(AppModel::kPermissionPollInterval);
  EXPECT_EQ(announced, 0);
  permissions_->input = true;
  queue_.advance(AppModel::kPermissionPollInterval);
  EXPECT_TRUE(model_->accessibilityGranted().value());
  EXPECT_FALSE(model_->needsAttention());
  EXPECT_EQ(announced, 1);
}

TEST_F(AppModelTest, TokensOfAnotherIdentityStartSignedOutWithoutConnectingAndStayStored) {
  macIdentity();
  // The fourth value is the device id the tokens were issued for. It differs from the identity
  // just made, and that alone makes the model treat them as not its own.
  Tokens other{"access", "refresh", "account", "another-mac", std::nullopt};
  KeychainTokenStore(tokenService_, secrets_).save(other);
  startModel();
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::signedOut);
  EXPECT_FALSE(model_->signaling());
  // Nor later: no connection is started on any timer either.
  queue_.advance(kRetriesPast);
  EXPECT_FALSE(model_->signaling());
  EXPECT_EQ(handshakes(), 0);
  // Signed out here means that the tokens are not used. They are not deleted either.
  EXPECT_EQ(storedTokens(), other);
  EXPECT_EQ(model_->statusTitle(), "Signed out");
  EXPECT_TRUE(model_->needsAttention());
  // Empty, not a hold followed by a release: the model did not keep the Mac awake even for a
  // moment.
  EXPECT_TRUE(assertions_.empty());
}

TEST_F(AppModelTest, PausedWithValidTokensStartsReadyOfflineAndResumingConnects) {
  auto mac = macIdentity();
  signInMac(mac);
  // Stored before the start, so the model comes up paused and has no connection to take down.
  settings_->setPaused(true);
  startModel();
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::ready);
  EXPECT_TRUE(model_->paused().value());
  EXPECT_EQ(model_->statusTitle(), "Offline (paused)");
  queue_.advance(kRetriesPast);
  EXPECT_FALSE(model_->signaling());
  EXPECT_EQ(handshakes(), 0);
  EXPECT_FALSE(model_->keepAwake().isActive());

  model_->setPaused(false);
  ASSERT_TRUE(waitFor(SignalingState::online));
  // A second `UserSettings` on the same path reads the file again, which shows that the change was
  // written and not just kept in memory.
  EXPECT_EQ(UserSettings(settings_->path()).paused(), false);
  EXPECT_TRUE(model_->keepAwake().isActive());
}

TEST_F(AppModelTest, AnUnreachableKeychainRunsWithATemporaryIdentityAndCountsAsSignedIn) {
  secrets_ = std::make_shared<UnreachableSecrets>();
  startModel();
  EXPECT_EQ(model_->errorMessage().value(),
            "Couldn’t save this Mac’s identity in the Keychain (KeychainError(status: -25291)). "
            "Pairings won’t survive a restart.");
  EXPECT_EQ(model_->identity().id().size(), 36u);
  // Neither the identity nor the tokens could be read. The model does not take the failure for a
  // sign-out, as that would send a signed-in user back to the sign-in screen whenever the keychain
  // is out of reach.
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::ready);
  // Signaling was started; without readable tokens it keeps trying, and keeps the Mac awake.
  ASSERT_TRUE(model_->signaling());
  EXPECT_EQ(model_->signalingState().value(), SignalingState::connecting);
  // In the whole time of failing retries the model must neither give up the connection nor fall
  // back to signed out.
  queue_.advance(kRetriesPast);
  EXPECT_TRUE(model_->signaling());
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::ready);
  EXPECT_TRUE(model_->keepAwake().isActive());

  // The next launch has no identity to find either: a new temporary one.
  auto firstId = model_->identity().id();
  // Released before the next start, as at a real quit. The second model then reads the same
  // unreachable store and has nothing to take the first id from.
  model_.reset();
  startModel();
  EXPECT_NE(model_->identity().id(), firstId);
}

TEST_F(AppModelTest, RoutesFramesAndDropsUnpairedSendersSilentlyAndBadSignaturesWithOneLine) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  ASSERT_TRUE(waitFor(SignalingState::online));
  auto paired = connectPhone();
  auto stranger = connectPhone();
  // This is the one difference between the two phones. Both are online in the same account, and
  // being in the account is not enough to be heard.
  model_->peers().upsert(paired.asPaired("Ana’s iPhone"));

  // A stranger's session message is dropped without a word; its pairing request goes through.
  sendSealed(stranger, stranger.identity, PeerMessage::ConnectRequest{"S0", SessionMode::screen});
  sendPairRequest(stranger, model_->pairing().makeCode(), "Bo’s iPhone");
  // The stranger's session message and its pairing request travel over one socket in order, so
  // once the question is open the session message has already been dropped.
  ASSERT_TRUE(queue_.waitUntil([&] { return prompt_->open; }));
  EXPECT_EQ(prompt_->questions, std::vector<std::string>{"Bo’s iPhone"});

  // A paired sender's message signed with another key is dropped with one line; the next
  // well-signed one reaches the host.
  auto forger = DeviceIdentity::makeEphemeral().value();
  // The service names the paired phone as the sender, since it comes over that phone's socket. The
  // signature belongs to the forger, so the key stored for the phone does not verify it.
  sendSealed(paired, forger, PeerMessage::ConnectRequest{"S1", SessionMode::screen});
  PeerMessage good = PeerMessage::ConnectRequest{"S2", SessionMode::screen};
  sendSealed(paired, paired.identity, good);
  // Relayed in order: the stranger's and the forged message were dealt with before this one.
  ASSERT_TRUE(queue_.waitUntil([&] { return !host_->handled.empty(); }));
  ASSERT_EQ(host_->handled.size(), 1u);
  EXPECT_EQ(host_->handled[0].first, good);
  EXPECT_EQ(host_->handled[0].second.deviceId, paired.id);
  std::vector<std::string> dropped;
  // The stranger's S0 and the forged S1 were both dropped, and the log must show S1 alone. A line
  // for each unpaired sender would let any device of the account fill the log.
  for (auto& line : appLogLines()) {
    if (line.starts_with("dropped")) dropped.push_back(line);
  }
  EXPECT_EQ(dropped, std::vector<std::string>{"dropped connect_request from " + paired.id +
                                              ": badSignature"});
  // Nothing answered either of them: what the host sends now is the first each one gets.
  for (auto* phone : {&paired, &stranger}) expectNextSealed(*phone, mac, marker());
}

TEST_F(AppModelTest, SealsWhatTheHostSendsAndRelaysWhatPairingSendsAndStoresPairedDevices) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  ASSERT_TRUE(waitFor(SignalingState::online));
  auto phone = connectPhone();

  PeerMessage accepted = PeerMessage::ConnectAccepted{"S1", true};
  // Stands for the real host's answer: the recorder passes it on to the model, which seals it with
  // the Mac's identity and puts it on the connection.
  host_->send(phone.id, accepted);
  auto frame = nextFrame(phone);
  ASSERT_FALSE(frame.is_null());
  EXPECT_EQ(frame["from"], mac.id());
  EXPECT_EQ(frame["type"], "connect_accepted");
  MessageSealer phoneSealer(phone.identity, [this] { return queue_.wallNow(); });
  OneMac lookup(PairedPeer{mac.id(), "Test Mac", DeviceKind::mac, mac.publicKeyBase64(), {}});
  auto opened = phoneSealer.open(toBytes(frame["payload"].dump()), mac.id(), lookup);
  ASSERT_TRUE(opened) << toString(opened.error());
  EXPECT_EQ(*opened, accepted);

  // Host changes are announced as the model's own.
  int announced = 0;
  auto changes = model_->changes().subscribe([&](auto) { ++announced; });
  // Called on the recorder, not on the model, so the announcement counted below has to be one that
  // the model passes on from its host.
  host_->setSession(phone.asPaired("Ana’s iPhone"), PeerState::connecting);
  EXPECT_EQ(model_->statusTitle(), "Connecting to Ana’s iPhone…");
  EXPECT_EQ(announced, 1);

  // Paused, the model has no connection: what the host sends is dropped, not kept for later.
  model_->setPaused(true);
  EXPECT_FALSE(model_->signaling());
  // If this were kept, it would go out after the reconnection and reach the phone ahead of the
  // marker, and the last check would see "S1" in its place.
  host_->send(phone.id, accepted);
  model_->setPaused(false);
  ASSERT_TRUE(waitFor(SignalingState::online));
  expectNextSealed(phone, mac, marker());
}

TEST_F(AppModelTest, PairsAPhoneThroughTheSignalingConnectionAndStoresIt) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  ASSERT_TRUE(waitFor(SignalingState::online));
  auto phone = connectPhone();
  int announced = 0;
  auto changes = model_->changes().subscribe([&](auto) { ++announced; });
  // Each publication is stored as a whole list, so the checks can tell one update with one device
  // from several updates that end in the same state.
  std::vector<std::vector<PairedPeer>> published;
  auto subscription =
      model_->pairedPeers().subscribe([&](const auto& peers) { published.push_back(peers); });

  // The returned link carries the secret that a phone would read from the code on display; the
  // test hands it straight to the phone.
  auto link = model_->pairing().makeCode();
  EXPECT_GT(announced, 0);  // the code on display is the model's news too
  sendPairRequest(phone, link, "Ana’s iPhone");
  ASSERT_TRUE(queue_.waitUntil([&] { return prompt_->open; }));
  prompt_->allow();

  auto frame = nextFrame(phone);
  ASSERT_FALSE(frame.is_null());
  EXPECT_EQ(frame["from"], mac.id());
  EXPECT_EQ(frame["type"], "pair_result");
  auto result = PairResult::fromJson(frame["payload"]);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->approved);
  // The phone's side of the proof: the result has to fit the link and the info the phone sent,
  // which ties it to the holder of this code. An approved result without that must not be
  // accepted.
  EXPECT_TRUE(PairingProof::verifyResult(
      link, phone.identity.deviceInfo("Ana’s iPhone", DeviceKind::phone), *result));

  // One approval, one update. The list did not come on subscribing either, or there would be two
  // entries.
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0].size(), 1u);
  EXPECT_EQ(published[0][0].deviceId, phone.id);
  EXPECT_EQ(published[0][0].publicKey, phone.identity.publicKeyBase64());
  EXPECT_EQ(PairedPeers(peersFile()).all(), published[0]);

  // From now on its sealed messages reach the host.
  PeerMessage request = PeerMessage::ConnectRequest{"S1", SessionMode::screen};
  // The same kind of message that is dropped from an unpaired sender now passes, with no restart
  // or reconnection in between: the model looks senders up in the store as it is now.
  sendSealed(phone, phone.identity, request);
  ASSERT_TRUE(queue_.waitUntil([&] { return !host_->handled.empty(); }));
  EXPECT_EQ(host_->handled[0].first, request);
}

TEST_F(AppModelTest, TheServerSigningTheMacOutEndsTheSessionAndReleasesTheAssertion) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  ASSERT_TRUE(waitFor(SignalingState::online));
  // The host is a recorder, so the peer can be made up: nothing here uses its key.
  host_->setSession(PairedPeer{"phone-1", "Ana’s iPhone", DeviceKind::phone, "k", {}},
                    PeerState::connected);
  EXPECT_EQ(model_->statusTitle(), "Connected: Ana’s iPhone");
  ASSERT_TRUE(model_->keepAwake().isActive());

  // Closes the Mac's socket from the service's side with code 4401, which the signaling connection
  // takes as a sign-out and not as a loss to recover from.
  ASSERT_TRUE(cloud_->control("close?deviceId=" + mac.id() + "&code=4401"));
  ASSERT_TRUE(waitFor(SignalingState::signedOut));
  // The reason differs from that of a pause, which is `userEnded`: here it was not the user who
  // ended the session.
  EXPECT_EQ(host_->ended, std::vector<std::optional<EndReason>>{EndReason::hostQuit});
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::signedOut);
  EXPECT_EQ(model_->errorMessage().value(), "This Mac was signed out. Sign in again to go online.");
  EXPECT_FALSE(model_->keepAwake().isActive());
  EXPECT_EQ(model_->statusTitle(), "Signed out");
}

TEST_F(AppModelTest, PausingDuringASessionEndsItWithdrawsTheCodeAndGoesOffline) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  ASSERT_TRUE(waitFor(SignalingState::online));
  auto phone = connectPhone();
  // Being connected is not enough: the news that the phone is online arrives in a later frame.
  // Waiting for it gives the pause below a list that it has to clear.
  ASSERT_TRUE(queue_.waitUntil([&] { return !model_->onlineDevices().value().empty(); }));
  EXPECT_EQ(model_->onlineDevices().value(), std::set<std::string>{phone.id});
  host_->setSession(phone.asPaired("Ana’s iPhone"), PeerState::connected);
  (void)model_->pairing().makeCode();

  // The checks up to the phone's frame run without a turn of the queue, so all of this has to be
  // done by the time the call returns.
  model_->setPaused(true);
  EXPECT_EQ(host_->ended, std::vector<std::optional<EndReason>>{EndReason::userEnded});
  EXPECT_FALSE(model_->pairing().link().value());
  EXPECT_TRUE(model_->onlineDevices().value().empty());
  EXPECT_EQ(model_->signalingState().value(), SignalingState::offline);
  EXPECT_FALSE(model_->signaling());
  EXPECT_EQ(model_->statusTitle(), "Offline (paused)");
  EXPECT_TRUE(UserSettings(settings_->path()).paused());
  EXPECT_FALSE(model_->keepAwake().isActive());
  // The phone sees the Mac leave.
  auto frame = phone.socket->next();
  EXPECT_EQ(frame["type"], "presence");
  EXPECT_EQ(frame["online"], false);

  // Pausing again changes nothing.
  model_->setPaused(true);
  // A second end of session would be recorded as a second entry, even with no session left to end.
  EXPECT_EQ(host_->ended.size(), 1u);
}

TEST_F(AppModelTest, KeepAwakeFollowsStayAwakePhasePauseAndSignalingState) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool held;
  };
  // The steps build on each other and run in this order; each starts from the state the one before
  // left. "Resumed, connecting" expects the assertion already before the connection is up, since
  // the Mac has to stay awake to get online at all.
  const Step steps[] = {
      {"connecting at start", [] {}, true},
      {"online", [&] { ASSERT_TRUE(waitFor(SignalingState::online)); }, true},
      {"paused", [&] { model_->setPaused(true); }, false},
      {"resumed, connecting", [&] { model_->setPaused(false); }, true},
      {"stay awake off", [&] { model_->setStayAwake(false); }, false},
      {"stay awake on", [&] { model_->setStayAwake(true); }, true},
      {"signed out", [&] { model_->signOut(); }, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(model_->keepAwake().isActive(), step.held);
  }
  // Seven steps but six transitions: going from connecting to online keeps the assertion that is
  // already held, so it adds no entry. A release and a new hold at that point would show up here
  // as two more.
  EXPECT_EQ(assertions_, (std::vector{true, false, true, false, true, false}));
  // The setting is the user's and survives the sign-out: the assertion is released because of the
  // phase, not because "stay awake" was turned off.
  EXPECT_EQ(UserSettings(settings_->path()).boolean(UserSettings::kStayAwake), true);
  EXPECT_EQ(model_->signalingState().value(), SignalingState::offline);
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::signedOut);
  // The server forgets the device and the keychain forgets the tokens, in the background.
  ASSERT_TRUE(queue_.waitUntil([&] { return !storedTokens().has_value(); }));
}

TEST_F(AppModelTest, AStayAwakeSettingThatIsNotABooleanReadsAsTrueAndAStoredFalseStays) {
  struct Case {
    Json stored;
    bool stayAwake;
  };
  // A null stands for a setting that is absent. The string "no" is the telling case: it is not
  // read as a false, it is of the wrong type and falls back to the default, true.
  const Case cases[] = {
      {Json(), true}, {Json("no"), true}, {Json(false), false}, {Json(true), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    if (c.stored.is_null()) {
      settings_->remove(UserSettings::kStayAwake);
    } else {
      settings_->set(UserSettings::kStayAwake, c.stored);
    }
    // The setting is read at the start, so each case stores its value first and then builds a
    // model of its own.
    startModel();
    EXPECT_EQ(model_->stayAwake().value(), c.stayAwake);
    model_.reset();
  }
}

TEST_F(AppModelTest, SignInShowsTheTextForEachRefusalAndTheServiceRealAnswers) {
  auto mac = macIdentity();
  startModel();
  ASSERT_EQ(model_->phase().value(), AppModel::Phase::signedOut);
  // Runs one refused sign-in and returns the text it leaves. The checks inside hold for every
  // refusal: busy goes on at once and off once, and the phase stays signed out. "(none)" makes a
  // missing message visible in the comparison.
  auto signInText = [&](const AppleCredential& credential) {
    std::vector<bool> busy;
    auto subscription = model_->busy().subscribe([&](bool b) { busy.push_back(b); });
    model_->signInWithApple(credential);
    EXPECT_TRUE(model_->busy().value());
    EXPECT_TRUE(queue_.waitUntil([&] { return !model_->busy().value(); }));
    EXPECT_EQ(busy, (std::vector{true, false}));
    EXPECT_EQ(model_->phase().value(), AppModel::Phase::signedOut);
    return model_->errorMessage().value().value_or("(none)");
  };
  // The pairs show what decides the text. `device_owned_elsewhere` gives the same words with 409
  // and with 403, so there the code counts; with 401 the same code asks for a new sign-in, so
  // there the status wins. The 500 has no text of its own and shows its status and code.
  struct Case {
    const char* name;
    int status;  // 0: the service's own answer
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"a token the service does not trust", 0, "", "Please sign in again."},
      {"404 not found", 404, R"({"error":"not_found"})", "Sign-in isn’t available on this server."},
      {"409 owned elsewhere", 409, R"({"error":"device_owned_elsewhere"})",
       "This Mac is registered to another account."},
      {"403 owned elsewhere", 403, R"({"error":"device_owned_elsewhere"})",
       "This Mac is registered to another account."},
      {"401 whatever the code", 401, R"({"error":"device_owned_elsewhere"})",
       "Please sign in again."},
      {"500 internal", 500, R"({"error":"internal"})", "Server error (500 internal)."},
      {"409 key mismatch", 409, R"({"error":"key_mismatch"})",
       "This Mac’s identity changed. Remove it from your account, then sign in again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != 0) {
      // The planted answer serves a single request. Each case therefore plants its own, and the
      // sign-in after the loop reaches the service itself again.
      ASSERT_TRUE(
          cloud_->control("answer?path=/v1/auth/apple&status=" + std::to_string(c.status), c.body));
    }
    EXPECT_EQ(signInText({"not-a-token", "nonce"}), c.text);
  }

  // The service's real refusals of a device, through the same text: a Mac that another account
  // holds, and a Mac whose key changed.
  auto info = mac.deviceInfo("Test Mac", DeviceKind::mac);
  // The other account must claim this Mac's id first. Only then does the sign-in to "a@test"
  // below, with a good token, meet a refusal because of the owner.
  ASSERT_EQ(cloud_->request("POST", "/v1/auth/dev", devSignInBody("b@test", info))->status, 200);
  EXPECT_EQ(signInText(identityToken("a@test")), "This Mac is registered to another account.");
  auto otherKey = DeviceIdentity::makeEphemeral().value();
  std::optional<APIClient::Result<Tokens>> mismatch;
  // The account that owns the Mac, the same id and a different key: that leaves the key as the
  // sole reason to refuse. The call bypasses the model's sign-in, so its text is taken from
  // `errorText` and not from `errorMessage`.
  model_->api()->devSignIn(
      "b@test", DeviceInfo{info.id, "Test Mac", DeviceKind::mac, otherKey.publicKeyBase64()},
      [&](auto r) { mismatch = std::move(r); });
  ASSERT_TRUE(queue_.waitUntil([&] { return mismatch.has_value(); }));
  ASSERT_FALSE(*mismatch);
  EXPECT_EQ(AppModel::errorText(mismatch->error()),
            "This Mac’s identity changed. Remove it from your account, then sign in again.");

  // No service at all.
  cloud_.reset();
  EXPECT_EQ(signInText({"not-a-token", "nonce"}),
            "Can’t reach Ombrel. Check your internet connection.");
}

// Signed in for this run only would be signed out at the next launch: the sign-in fails instead,
// with the keychain's error, and the Mac stays offline.
TEST_F(AppModelTest, ASignInWhoseTokensTheKeychainRefusesFailsWithItsErrorAndStaysOffline) {
  // The current store is passed in before the pointer is replaced, so the wrapper ends up around
  // the real keyring.
  secrets_ = std::make_shared<RefusingWritesOf>(secrets_, tokenService_);
  startModel();
  model_->signInWithApple(identityToken("a@test"));
  ASSERT_TRUE(queue_.waitUntil([&] { return !model_->busy().value(); }));
  // The service accepted the sign-in, so the error can only come from saving the tokens. It is the
  // status the wrapper returns for the token service.
  EXPECT_EQ(model_->errorMessage().value(), "KeychainError(status: -25308)");
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::signedOut);
  EXPECT_FALSE(model_->signaling());
  EXPECT_FALSE(storedTokens());
}

TEST_F(AppModelTest, SignInWhilePausedBecomesReadyWithoutConnectingAndResumingConnects) {
  auto mac = macIdentity();
  settings_->setPaused(true);
  startModel();
  // Resuming alone must not connect: without tokens there is nobody to connect as. The pause is
  // then set again for the sign-in.
  model_->setPaused(false);
  EXPECT_FALSE(model_->signaling());  // signed out: resuming does not connect
  model_->setPaused(true);

  model_->signInWithApple(identityToken("a@test"));
  ASSERT_TRUE(queue_.waitUntil([&] { return !model_->busy().value(); }));
  EXPECT_FALSE(model_->errorMessage().value());
  EXPECT_EQ(model_->phase().value(), AppModel::Phase::ready);
  // Ready and still offline: the sign-in fills in the missing tokens but does not lift the pause,
  // so it takes the resume below to connect.
  EXPECT_FALSE(model_->signaling());
  EXPECT_EQ(storedTokens()->deviceId, mac.id());

  model_->setPaused(false);
  ASSERT_TRUE(waitFor(SignalingState::online));
}

TEST_F(AppModelTest, RemovingDevicesEndsTheirSessionAndUpdatesStoreAndAccount) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  // Both phones have to exist in the account as well, or the service would refuse to delete them
  // and the removals below would fail.
  signIn(*cloud_, "a@test", "phone-1");
  signIn(*cloud_, "a@test", "phone-2");
  auto first = PairedPeer{"phone-1", "Ana’s iPhone", DeviceKind::phone, fakePublicKey(), {}};
  auto second = PairedPeer{"phone-2", "Ana’s iPad", DeviceKind::tablet, fakePublicKey('t'), {}};
  model_->peers().upsert(first);
  model_->peers().upsert(second);

  // A paired device goes at once here; the account follows in the background.
  host_->setSession(first, PeerState::connected);
  // The checks that follow run before the queue does, so they prove that the local removal does
  // not wait for the service.
  model_->removePairedPeer(first);
  EXPECT_EQ(host_->ended, std::vector<std::optional<EndReason>>{EndReason::userEnded});
  EXPECT_EQ(model_->pairedPeers().value(), std::vector{second});
  EXPECT_EQ(PairedPeers(peersFile()).all(), std::vector{second});
  ASSERT_TRUE(
      queue_.waitUntil([&] { return cloud_->requestCount("DELETE /v1/devices/phone-1") == 1; }));

  // The account refuses an unknown device: the caller hears it and nothing changes here.
  std::optional<std::expected<void, APIError>> refused;
  // This way round the account decides first: the id is unknown there, so the 404 is passed to the
  // caller and the stored devices stay as they are.
  model_->removeAccountDevice("phone-9", [&](auto r) { refused = r; });
  ASSERT_TRUE(queue_.waitUntil([&] { return refused.has_value(); }));
  EXPECT_EQ(*refused, std::unexpected(APIError::server("not_found", 404)));
  EXPECT_EQ(model_->pairedPeers().value(), std::vector{second});

  // A failed background removal is only logged.
  model_->peers().upsert(first);
  model_->removePairedPeer(first);
  ASSERT_TRUE(queue_.waitUntil([&] {
    auto lines = appLogLines();
    return std::ranges::find(
               lines, "remove device failed: " + toString(APIError::server("not_found", 404))) !=
           lines.end();
  }));

  host_->setSession(second, PeerState::connected);
  std::optional<std::expected<void, APIError>> removed;
  model_->removeAccountDevice("phone-2", [&](auto r) { removed = r; });
  ASSERT_TRUE(queue_.waitUntil([&] { return removed.has_value(); }));
  EXPECT_TRUE(*removed);
  // Only the last entry is checked, since the removals before this one have left entries of their
  // own.
  EXPECT_EQ(host_->ended.back(), EndReason::userEnded);
  EXPECT_TRUE(model_->pairedPeers().value().empty());
}

TEST_F(AppModelTest, LaunchAtLoginFollowsTheRealStateAndExplainsAFailure) {
  macIdentity();
  startModel();
  EXPECT_FALSE(model_->launchAtLogin().value());
  // A file where the autostart folder should be: the entry cannot be written.
  std::filesystem::create_directories(folder_ / "config");
  // The stream is a temporary and closes at the end of this statement, so the file is on disk
  // before the setting is changed.
  std::ofstream(folder_ / "config" / "autostart") << "in the way";
  model_->setLaunchAtLogin(true);
  // The model shows what the login item reports after the attempt, not what was asked for;
  // otherwise the switch would stay on with no entry behind it.
  EXPECT_FALSE(model_->launchAtLogin().value());
  auto message = model_->errorMessage().value().value_or("");
  EXPECT_TRUE(message.starts_with("Couldn’t change Launch at Login: ")) << message;
  // Something has to follow the prefix: the user should learn the cause and not just that it
  // failed.
  EXPECT_GT(message.size(), std::string_view("Couldn’t change Launch at Login: ").size());

  std::filesystem::remove(folder_ / "config" / "autostart");
  // The same call succeeds once the obstacle is gone, so the failure left nothing behind that
  // blocks another attempt.
  model_->setLaunchAtLogin(true);
  EXPECT_TRUE(model_->launchAtLogin().value());
  EXPECT_TRUE(std::filesystem::exists(loginItem_->entryPath()));
  model_->setLaunchAtLogin(false);
  EXPECT_FALSE(model_->launchAtLogin().value());
  EXPECT_FALSE(std::filesystem::exists(loginItem_->entryPath()));
}

// The model with the real host service on the X display: what a paired phone asks is answered
// sealed through the cloud, and pausing ends the session.
class AppModelWithHostServiceTest : public AppModelTest {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    AppModelTest::SetUp();
    // Set after the base class has prepared the rest and before the test starts its model, which
    // is when it is read.
    realHost_ = true;
  }
  void TearDown() override {
    // With the recorder there is nothing to stop, but the real host may still have a session with
    // a running capture if a test failed midway. The model is null when the test ended before
    // starting one.
    if (model_) model_->host().endSession(std::nullopt);
    model_.reset();
    // The capture of an ended session stops on later turns.
    EXPECT_TRUE(queue_.waitUntil([] { return X11DisplayCapture::runningStreams() == 0; }));
    AppModelTest::TearDown();
  }
  PeerMessage open(const Phone& phone, const Json& frame) {
    MessageSealer sealer(phone.identity, [this] { return queue_.wallNow(); });
    const auto& mac = model_->identity();
    OneMac lookup(PairedPeer{mac.id(), "Test Mac", DeviceKind::mac, mac.publicKeyBase64(), {}});
    auto opened = sealer.open(toBytes(frame["payload"].dump()), mac.id(), lookup);
    EXPECT_TRUE(opened) << (opened ? "" : toString(opened.error()));
    // On failure an empty session end is returned, so the caller's comparison fails as well and
    // the test can go on without reading a message that is not there.
    return opened.value_or(PeerMessage::SessionEnd{});
  }
};

TEST_F(AppModelWithHostServiceTest, AnswersOnlyWellSignedRequestsAndPausingEndsTheSession) {
  auto mac = macIdentity();
  signInMac(mac);
  startModel();
  ASSERT_TRUE(waitFor(SignalingState::online));
  auto phone = connectPhone();
  model_->peers().upsert(phone.asPaired("Ana’s iPhone"));

  auto forger = DeviceIdentity::makeEphemeral().value();
  // Sent first and over the same socket, so an answer to it would come ahead of the one to S1.
  // That the first frame received accepts S1 shows that S0 got none.
  sendSealed(phone, forger, PeerMessage::ConnectRequest{"S0", SessionMode::screen});
  sendSealed(phone, phone.identity, PeerMessage::ConnectRequest{"S1", SessionMode::screen});
  auto frame = nextFrame(phone);
  ASSERT_FALSE(frame.is_null());
  EXPECT_EQ(frame["type"], "connect_accepted");
  EXPECT_EQ(open(phone, frame), PeerMessage(PeerMessage::ConnectAccepted{"S1", false}));
  EXPECT_EQ(model_->statusTitle(), "Connecting to Ana’s iPhone…");
  std::vector<std::string> dropped;
  for (auto& line : appLogLines()) {
    if (line.starts_with("dropped")) dropped.push_back(line);
  }
  EXPECT_EQ(dropped, std::vector<std::string>{"dropped connect_request from " + phone.id +
                                              ": badSignature"});

  // Ends the session and drops the connection in one call. The farewell has to be handed to the
  // connection before that is closed, or the phone would just see the Mac vanish.
  model_->setPaused(true);
  EXPECT_FALSE(model_->host().connectedPeer());
  EXPECT_EQ(model_->statusTitle(), "Offline (paused)");
  EXPECT_FALSE(model_->keepAwake().isActive());
  // The phone hears why before the Mac goes offline.
  frame = nextFrame(phone);
  ASSERT_FALSE(frame.is_null());
  EXPECT_EQ(open(phone, frame), PeerMessage(PeerMessage::SessionEnd{"S1", EndReason::userEnded}));
}

}  // namespace
}  // namespace ombrel::test
