// Pairing a phone end to end: ombrel-cloud on loopback, the host's controller on a real signaling
// connection, and a phone on the kit's own operations that reads the link from the QR image with
// a real reader. Sockets run for real; the controller's question runs on a queue of its own whose
// virtual time the test moves, so the signaling connection's timers never fire.
#include <filesystem>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "Tovrand/Pairing/PairingController.h"
#include "Tovrand/Pairing/Testing/ManualApprovalPrompt.h"
#include "Tovrand/Pairing/Testing/QRReader.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"
#include "TovrandKit/Stores/PairedPeers.h"

namespace ombrel::test {
namespace {

DeviceIdentity newIdentity() {
  auto identity = DeviceIdentity::makeEphemeral();
  if (!identity) throw std::runtime_error("no identity");
  return *identity;
}

// One device of the account on the signaling service: signed in through the developer sign-in
// and kept online by the kit's signaling connection.
struct Device {
  DeviceIdentity identity = newIdentity();
  DeviceInfo info;
  std::shared_ptr<APIClient> api;
  std::shared_ptr<CloudSignaling> signaling;
  struct Frame {
    std::string from;
    std::string type;
    Bytes payload;
  };
  std::vector<Frame> received;
};

class PairingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = CloudProcess::start();
    config_ = ServerConfig{cloud_->url()};
    bringOnline(mac_, "Studio Mac", DeviceKind::mac);
    bringOnline(phone_, "Ada’s Phone", DeviceKind::phone);

    peersFolder_ = makeScratchFolder("pairing-e2e");
    peers_ = std::make_shared<PairedPeers>(peersFolder_ / "paired-peers.json");
    controller_ = PairingController::create(questionQueue_, mac_.identity, "Studio Mac", prompt_);
    // Wired as the app model wires it: frames out through the connection, pair requests in,
    // allowed devices into the store.
    controller_->sendRaw = [this](const std::string& to, const std::string& type,
                                  const Bytes& payload) {
      mac_.signaling->send(to, type, payload);
      return true;
    };
    controller_->onPaired = [this](const PairedPeer& peer) { peers_->upsert(peer); };
    mac_.signaling->onMessage = [this](const std::string& from, const std::string& type,
                                       const Bytes& payload) {
      if (type != PairingController::kRequestType) return;
      ++requestsSeen_;
      controller_->handle(from, payload);
    };

    ASSERT_TRUE(network_.waitUntil([&] {
      return mac_.signaling->online().value().contains(phone_.info.id) &&
             phone_.signaling->state().value() == SignalingState::online;
    }));
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    for (auto* device : {&mac_, &phone_}) {
      if (device->signaling) device->signaling->stop();
    }
    std::filesystem::remove_all(peersFolder_);
  }

  void bringOnline(Device& device, const std::string& name, DeviceKind kind) {
    device.info = device.identity.deviceInfo(name, kind);
    device.api =
        APIClient::create(config_, std::make_shared<MemoryTokenStore>(), session_, network_);
    std::optional<APIClient::Result<Tokens>> signedIn;
    device.api->devSignIn("ada@test", device.info,
                          [&](auto result) { signedIn = std::move(result); });
    ASSERT_TRUE(network_.waitUntil([&] { return signedIn.has_value(); }));
    ASSERT_TRUE(*signedIn);
    device.signaling =
        CloudSignaling::create(device.api, config_, device.info.id, session_, network_);
    device.signaling->onMessage = [&device](const std::string& from, const std::string& type,
                                            const Bytes& payload) {
      device.received.push_back({from, type, payload});
    };
    device.signaling->start();
  }

  // What the phone's camera sees: the QR image as the views would draw it.
  PairingLink scanCode() {
    (void)controller_->makeCode();
    auto image = controller_->qrImage(240);
    EXPECT_TRUE(image);
    if (!image) return {};
    auto texts = testing::readQRCodes(*image);
    EXPECT_EQ(texts.size(), 1u);
    if (texts.size() != 1) return {};
    auto link = PairingLink::parse(texts[0]);
    EXPECT_TRUE(link);
    return link.value_or(PairingLink{});
  }

  void sendRequest(const PairingLink& link, const DeviceInfo& remote, const Digest& secret) {
    auto proof = PairingProof::makeProof(secret, link.macId, remote);
    PairRequest request{link.macId, remote, Bytes(proof.begin(), proof.end())};
    phone_.signaling->send(link.macId, "pair_request", JsonCoding::dumpBytes(request.toJson()));
  }

  // Waits for the request to reach the controller, then lets the controller ask.
  void waitForQuestion(std::size_t count = 1) {
    ASSERT_TRUE(network_.waitUntil([&] { return controller_->asking(); }));
    questionQueue_.runUntilIdle();
    ASSERT_EQ(prompt_->questions.size(), count);
  }

  PairResult waitForResult() {
    EXPECT_TRUE(network_.waitUntil([&] { return !phone_.received.empty(); }));
    if (phone_.received.empty()) return {};
    const auto& frame = phone_.received.front();
    EXPECT_EQ(frame.from, mac_.info.id);
    EXPECT_EQ(frame.type, "pair_result");
    auto json = JsonCoding::parse(frame.payload);
    if (!json) return {};
    auto result = PairResult::fromJson(*json);
    EXPECT_TRUE(result);
    return result.value_or(PairResult{});
  }

  std::unique_ptr<CloudProcess> cloud_;
  ServerConfig config_;
  ManualMainQueue network_;
  ManualMainQueue questionQueue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  Device mac_;
  Device phone_;
  std::filesystem::path peersFolder_;
  std::shared_ptr<PairedPeers> peers_;
  std::shared_ptr<ManualApprovalPrompt> prompt_ = std::make_shared<ManualApprovalPrompt>();
  std::shared_ptr<PairingController> controller_;
  int requestsSeen_ = 0;
};

struct Outcome {
  const char* name;
  std::function<void(ManualApprovalPrompt&, ManualMainQueue&)> answer;
  bool approved;
};
void PrintTo(const Outcome& c, std::ostream* os) {
  *os << c.name;
}

class PairingEndToEndAnswers : public PairingEndToEnd,
                               public ::testing::WithParamInterface<Outcome> {};

TEST_P(PairingEndToEndAnswers, ThePhoneReceivesASignedResultItCanVerify) {
  auto link = scanCode();
  ASSERT_EQ(link.macId, mac_.info.id);
  sendRequest(link, phone_.info, link.secret);
  waitForQuestion();
  EXPECT_EQ(prompt_->questions[0], phone_.info.name);

  GetParam().answer(*prompt_, questionQueue_);

  auto result = waitForResult();
  EXPECT_TRUE(PairingProof::verifyResult(link, phone_.info, result));
  EXPECT_EQ(result.approved, GetParam().approved);
  EXPECT_FALSE(controller_->link().value());

  auto stored = peers_->peer(phone_.info.id);
  if (GetParam().approved) {
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->publicKey, phone_.info.publicKey);
    EXPECT_EQ(stored->name, phone_.info.name);
    EXPECT_EQ(stored->kind, DeviceKind::phone);
    // What was stored survives a reload from the file.
    EXPECT_EQ(PairedPeers(peers_->fileURL()).peer(phone_.info.id), stored);
  } else {
    EXPECT_FALSE(stored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PairingEndToEndAnswers,
    ::testing::Values(
        Outcome{"Allow", [](ManualApprovalPrompt& p, ManualMainQueue&) { p.allow(); }, true},
        Outcome{"DontAllow", [](ManualApprovalPrompt& p, ManualMainQueue&) { p.deny(); }, false},
        Outcome{"Unanswered",
                [](ManualApprovalPrompt&, ManualMainQueue& q) {
                  q.advance(PairingController::kApprovalTimeout);
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests the phone sends before the real one, in order on one socket: by the time the real one
// is asked about, each of these has been handled and dropped.
TEST_F(PairingEndToEnd, BadRequestsAheadOfTheRealOneAreDroppedAndTheCodeStillWorks) {
  auto link = scanCode();
  auto guessed = link.secret;
  guessed[0] ^= 1;
  sendRequest(link, phone_.info, guessed);
  // The service names the sender itself, so a phone cannot pair a device other than itself.
  auto someoneElse = newIdentity().deviceInfo("Someone else", DeviceKind::phone);
  sendRequest(link, someoneElse, link.secret);
  phone_.signaling->send(link.macId, "pair_request", toBytes("{\"macId\":1}"));
  sendRequest(link, phone_.info, link.secret);

  waitForQuestion();
  EXPECT_EQ(prompt_->questions[0], phone_.info.name);
  prompt_->allow();
  auto result = waitForResult();
  EXPECT_TRUE(result.approved);
  EXPECT_TRUE(PairingProof::verifyResult(link, phone_.info, result));
  EXPECT_EQ(phone_.received.size(), 1u);
}

TEST_F(PairingEndToEnd, ARequestAfterTheCodeExpiredIsNeverAnswered) {
  auto link = scanCode();
  questionQueue_.advance(PairingSecret::kLifetime + std::chrono::seconds(1));
  ASSERT_TRUE(controller_->isExpired());
  sendRequest(link, phone_.info, link.secret);
  ASSERT_TRUE(network_.waitUntil([&] { return requestsSeen_ == 1; }));
  questionQueue_.runUntilIdle();
  EXPECT_FALSE(controller_->asking());
  EXPECT_TRUE(prompt_->questions.empty());

  // The phone scans again and pairs: the one answer it gets is for the fresh code.
  auto fresh = scanCode();
  sendRequest(fresh, phone_.info, fresh.secret);
  waitForQuestion();
  prompt_->deny();
  auto result = waitForResult();
  EXPECT_FALSE(result.approved);
  EXPECT_TRUE(PairingProof::verifyResult(fresh, phone_.info, result));
  EXPECT_EQ(phone_.received.size(), 1u);
}

}  // namespace
}  // namespace ombrel::test
