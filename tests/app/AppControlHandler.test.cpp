// The control verbs' waiting `pair` on a real app model: signed in to a real ombrel-cloud on
// loopback, a phone of the same account on the signaling service, keys in a private file store
// and virtual time, so a code's five minutes pass at once.
#include "Tovrand/Headless/AppControlHandler.h"

#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"
#include "Tovrand/App/Testing/SettablePermissions.h"
#include "Tovrand/System/Testing/ManualLockSignals.h"
#include "TovrandKit/Identity/IdentityStore.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Stores/KeychainTokenStore.h"
#include "TovrandKit/Stores/Linux/FileSecretStore.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// No sessions here: the pairing is what is under test.
class IdleHost final : public SessionHost {
 public:
  void setSend(Sender) override {}
  void handle(const PeerMessage&, const PairedPeer&) override {}
  void endSession(std::optional<EndReason>) override {}
  std::optional<PairedPeer> connectedPeer() const override { return std::nullopt; }
  std::optional<PeerState> peerState() const override { return std::nullopt; }
  Subscription observe(std::function<void()>) override { return {}; }
};

class NoSleepBlocker final : public DisplaySleepBlocker {
 public:
  std::optional<std::uint32_t> hold(const std::string&) override { return 1; }
  void release(std::uint32_t) override {}
};

class AppControlHandlerTest : public ::testing::Test {
 protected:
  static constexpr const char* kPhoneName = "Ana’s Phone";

  void SetUp() override {
    cloud_ = CloudProcess::start();
    settings_ = std::make_shared<UserSettings>(folder_ / "settings.json");
    settings_->set(UserSettings::kServerURL, cloud_->url());
    signInMac();

    AppModel::Dependencies d;
    d.queue = &queue_;
    d.settings = settings_;
    d.http = http_;
    d.pairedPeers = std::make_shared<PairedPeers>(folder_ / "paired-peers.json");
    d.macName = [] { return std::string("Test Mac"); };
    d.lockSignals = [] { return std::make_unique<ManualLockSignals>(); };
    d.sleepBlocker = std::make_unique<NoSleepBlocker>();
    d.loginItem = std::make_shared<XdgAutostartLoginItem>(folder_ / "config",
                                                          std::vector<std::string>{"ombrel"});
    d.permissions = std::make_shared<SettablePermissions>();
    d.makeHost = [](std::shared_ptr<APIClient>, LockMonitor&, AppModel::HostOptions) {
      return std::make_shared<IdleHost>();
    };
    d.approvalPrompt = prompt_;
    d.jitter = [] { return 1.0; };
    model_ = AppModel::create(
        std::move(d),
        KeychainStartup::load({.secrets = secrets_,
                               .choice = {},
                               .identityService = std::string(AppModel::kIdentityService),
                               .tokenService = std::string(AppModel::kTokenService)}));
    handler_ = std::make_unique<AppControlHandler>(AppControlHandler::Parts{
        .queue = &queue_, .model = model_, .prompt = prompt_, .browser = nullptr, .http = http_});
    ASSERT_TRUE(queue_.waitUntil(
        [&] { return model_->signalingState().value() == SignalingState::online; }));
    connectPhone();
  }

  void TearDown() override {
    if (HasFailure() && cloud_) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    phone_.reset();
    handler_.reset();
    model_.reset();
    queue_.runUntilIdle();
    // A sign-out may still be clearing its tokens in the background.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void signInMac() {
    auto identity = IdentityStore(std::string(AppModel::kIdentityService), true, secrets_)
                        .loadOrCreate()
                        .value();
    auto store =
        std::make_shared<KeychainTokenStore>(std::string(AppModel::kTokenService), secrets_);
    auto api = APIClient::create(ServerConfig{cloud_->url()}, store, http_, queue_);
    std::optional<APIClient::Result<Tokens>> result;
    api->devSignIn("a@test", identity.deviceInfo("Test Mac", DeviceKind::mac),
                   [&](auto r) { result = std::move(r); });
    ASSERT_TRUE(queue_.waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(*result) << toString(result->error());
  }

  void connectPhone() {
    phone_ = std::make_unique<SocketClient>(queue_, http_);
    phone_->open(cloud_->url(), phoneIdentity_.id(),
                 signIn(*cloud_, "a@test", phoneIdentity_.id()).accessToken);
    ASSERT_EQ(phone_->next()["type"], "presence_snapshot");
  }

  // One verb; the answer when it came at once.
  std::optional<ControlAnswer> verb(ControlVerb verb) {
    std::optional<ControlAnswer> answer;
    handler_->handle(ControlRequest{.verb = verb}, [&](ControlAnswer a) { answer = std::move(a); });
    return answer;
  }

  // `ombrel ctl pair`: the code, then the wait, whose answer lands in pairAnswer_.
  PairingLink startPair() {
    auto made = verb(ControlVerb::pair);
    EXPECT_TRUE(made && made->ok);
    handler_->handle(ControlRequest{.verb = ControlVerb::wait, .waitFor = ControlVerb::pair},
                     [this](ControlAnswer a) { pairAnswer_ = std::move(a); });
    EXPECT_FALSE(pairAnswer_);
    return model_->pairing().link().value().value();
  }

  Json pairRequest(const PairingLink& link) const {
    auto info = phoneInfo();
    auto proof = PairingProof::makeProof(link.secret, link.macId, info);
    return PairRequest{link.macId, info, Bytes(proof.begin(), proof.end())}.toJson();
  }

  // The phone scans the code; returns once the host asks the user.
  void phoneRequests(const PairingLink& link) {
    phone_->send(
        Json{{"to", link.macId}, {"type", "pair_request"}, {"payload", pairRequest(link)}}.dump());
    ASSERT_TRUE(queue_.waitUntil([&] { return prompt_->asking().has_value(); }));
  }

  // The next pair_result the phone hears, skipping presence news; null when none comes.
  Json phoneResult(std::chrono::milliseconds timeout = 5s) {
    for (;;) {
      auto frame = phone_->next(timeout);
      if (frame.is_null() || frame["type"] == "pair_result") return frame;
    }
  }

  DeviceInfo phoneInfo() const { return phoneIdentity_.deviceInfo(kPhoneName, DeviceKind::phone); }

  bool stored() const {
    for (const auto& peer : model_->pairedPeers().value()) {
      if (peer.deviceId == phoneIdentity_.id()) return true;
    }
    return false;
  }

  std::unique_ptr<CloudProcess> cloud_;
  ManualMainQueue queue_;
  std::shared_ptr<HttpSession> http_ = HttpSession::create();
  std::filesystem::path folder_ = makeScratchFolder("control-handler");
  std::shared_ptr<SecretStore> secrets_ = std::make_shared<FileSecretStore>(folder_ / "keychain");
  std::shared_ptr<UserSettings> settings_;
  std::shared_ptr<SharedApprovalPrompt> prompt_ = std::make_shared<SharedApprovalPrompt>();
  std::shared_ptr<AppModel> model_;
  std::unique_ptr<AppControlHandler> handler_;
  DeviceIdentity phoneIdentity_ = DeviceIdentity::makeEphemeral().value();
  std::unique_ptr<SocketClient> phone_;
  std::optional<ControlAnswer> pairAnswer_;
};

TEST_F(AppControlHandlerTest, APairWaitEndsWhenTheCodeExpiresUnlessTheQuestionIsOpen) {
  startPair();
  queue_.advance(PairingSecret::kLifetime - 1ms);
  EXPECT_FALSE(pairAnswer_);

  queue_.advance(1ms);
  ASSERT_TRUE(pairAnswer_);
  EXPECT_FALSE(pairAnswer_->ok);
  EXPECT_EQ(pairAnswer_->message, "The code expired.");
  // Still on display, shown as expired; the wait's answer stays the outcome.
  EXPECT_TRUE(model_->pairing().link().value());
  std::optional<ControlAnswer> again;
  handler_->handle(ControlRequest{.verb = ControlVerb::wait, .waitFor = ControlVerb::pair},
                   [&](ControlAnswer a) { again = std::move(a); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->message, "The code expired.");

  // A phone that scanned just in time: the user's answer, not the clock, ends this wait.
  pairAnswer_.reset();
  auto link = startPair();
  queue_.advance(PairingSecret::kLifetime - 10s);
  // Straight into the model: minutes of virtual time in one step leave the connection to the
  // cloud reconnecting, which is not what this is about.
  model_->handleFrame(phoneIdentity_.id(), "pair_request",
                      JsonCoding::dumpBytes(pairRequest(link)));
  queue_.runUntilIdle();
  ASSERT_TRUE(prompt_->asking());
  queue_.advance(20s);
  EXPECT_FALSE(pairAnswer_) << pairAnswer_->message;

  ASSERT_TRUE(verb(ControlVerb::approve));
  ASSERT_TRUE(pairAnswer_);
  EXPECT_TRUE(pairAnswer_->ok) << pairAnswer_->message;
  EXPECT_TRUE(stored());
}

TEST_F(AppControlHandlerTest, SigningOutEndsAPairWaitAndWithdrawsTheCode) {
  startPair();
  auto signedOut = verb(ControlVerb::signOut);
  ASSERT_TRUE(signedOut && signedOut->ok);
  ASSERT_TRUE(pairAnswer_);
  EXPECT_FALSE(pairAnswer_->ok);
  EXPECT_EQ(pairAnswer_->message, "The code expired.");
  EXPECT_FALSE(model_->pairing().link().value());
}

// The code is withdrawn, or the host goes offline, while the user is being asked. What the wait
// says must match what happened: stored exactly when the phone heard it was allowed.
struct WithdrawalCase {
  const char* name;
  ControlVerb meanwhile;
  ControlVerb answer;
  bool paired;
  // The phone's result when one must reach it: its approved flag.
  std::optional<bool> phoneHears;
};
void PrintTo(const WithdrawalCase& c, std::ostream* os) {
  *os << c.name;
}

class AppControlHandlerWithdrawals : public AppControlHandlerTest,
                                     public ::testing::WithParamInterface<WithdrawalCase> {};

TEST_P(AppControlHandlerWithdrawals, LeaveTheAnswerToSettleTheWait) {
  const auto& c = GetParam();
  auto link = startPair();
  phoneRequests(link);

  auto meanwhile = verb(c.meanwhile);
  ASSERT_TRUE(meanwhile && meanwhile->ok) << meanwhile->message;
  EXPECT_FALSE(pairAnswer_) << pairAnswer_->message;
  auto answered = verb(c.answer);
  ASSERT_TRUE(answered && answered->ok) << answered->message;

  ASSERT_TRUE(pairAnswer_);
  EXPECT_EQ(pairAnswer_->ok, c.paired) << pairAnswer_->message;
  const std::string name = kPhoneName;
  if (c.paired) {
    EXPECT_EQ(pairAnswer_->fields.value("message", ""), "Paired with " + name + ".");
  } else if (c.phoneHears) {
    EXPECT_EQ(pairAnswer_->message, "No device was paired.");
  } else {
    EXPECT_EQ(pairAnswer_->message, "No device was paired: Ombrel went offline before \u201c" +
                                        name + "\u201d could hear the answer.");
  }
  EXPECT_EQ(stored(), c.paired);
  if (c.phoneHears) {
    auto frame = phoneResult();
    ASSERT_FALSE(frame.is_null());
    auto result = PairResult::fromJson(frame["payload"]);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->approved, *c.phoneHears);
    EXPECT_TRUE(PairingProof::verifyResult(link, phoneInfo(), *result));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairing, AppControlHandlerWithdrawals,
    ::testing::Values(
        WithdrawalCase{"CancelThenAllow", ControlVerb::cancel, ControlVerb::approve, true, true},
        WithdrawalCase{"CancelThenDontAllow", ControlVerb::cancel, ControlVerb::deny, false, false},
        WithdrawalCase{"PauseThenAllow", ControlVerb::pause, ControlVerb::approve, false,
                       std::nullopt},
        WithdrawalCase{"SignOutThenAllow", ControlVerb::signOut, ControlVerb::approve, false,
                       std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel::test
