/*
 * Drives a real PairingController with a hand-operated prompt and main queue, and records what it
 * sends and which devices it reports. Requests are built from the link that makeCode() returns,
 * the way a phone would build them, then delivered to handle(); the test answers the prompt or
 * advances the clock and checks the signed result, the published values and the recorded devices.
 * Two parameterised suites cover the ways a question can end and the requests that must be dropped
 * without a trace. The remaining tests cover time limits, floods, withdrawal, lost connections,
 * destruction and logging.
 */
#include "Tovrand/Pairing/PairingController.h"

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "Tovrand/Pairing/Testing/ManualApprovalPrompt.h"
#include "Tovrand/Pairing/Testing/QRReader.h"
#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Identity/Uuid.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Throws instead of using ASSERT, which needs a function returning void; the fixture calls this
// from its member initialisers.
DeviceIdentity newIdentity() {
  auto identity = DeviceIdentity::makeEphemeral();
  if (!identity) throw std::runtime_error("no identity");
  return *identity;
}

// Kept apart from request() so that a refusal case can change one field of an otherwise valid
// request. The proof is computed over the device as passed in, so an edit to "remote" afterwards
// no longer matches it.
Json requestJson(const PairingLink& link, const DeviceInfo& remote) {
  auto proof = PairingProof::makeProof(link.secret, link.macId, remote);
  return PairRequest{link.macId, remote, Bytes(proof.begin(), proof.end())}.toJson();
}

// The request a phone makes after reading `link`.
Bytes request(const PairingLink& link, const DeviceInfo& remote) {
  return JsonCoding::dumpBytes(requestJson(link, remote));
}

class PairingControllerTest : public ::testing::Test {
 public:
  struct Sent {
    std::string to;
    std::string type;
    Bytes payload;
  };

  PairingControllerTest() {
    controller_ = PairingController::create(queue_, mac_, "Studio Mac", prompt_);
    controller_->sendRaw = [this](const std::string& to, const std::string& type,
                                  const Bytes& payload) {
      // Recorded even when connected_ is false, so sent_ counts attempts and not deliveries.
      sent_.push_back({to, type, payload});
      return connected_;
    };
    controller_->onPaired = [this](const PairedPeer& peer) { paired_.push_back(peer); };
  }

  // A frame as the app model passes it on, and the tasks it leaves on the main queue.
  void deliver(const std::string& from, const Bytes& payload) {
    controller_->handle(from, payload);
    // handle() only posts the question; without running the queue the prompt would not have been
    // asked yet.
    queue_.runUntilIdle();
  }

  // Decodes a recorded frame. A payload that does not parse fails the test and gives back an empty
  // result, so the caller can go on without dereferencing an error; a missing index throws from
  // at().
  PairResult sentResult(std::size_t index = 0) {
    EXPECT_EQ(sent_.at(index).type, "pair_result");
    auto json = JsonCoding::parse(sent_.at(index).payload);
    EXPECT_TRUE(json);
    if (!json) return {};
    auto result = PairResult::fromJson(*json);
    EXPECT_TRUE(result);
    return result.value_or(PairResult{});
  }

  // Declared before controller_ and therefore destroyed after it: the controller keeps a reference
  // to the queue and cancels its timer while being destroyed.
  ManualMainQueue queue_;
  DeviceIdentity mac_ = newIdentity();
  DeviceInfo phone_ = newIdentity().deviceInfo("Ada’s Phone", DeviceKind::phone);
  // Shared with the controller, so a test can still press buttons and count closes after the
  // controller is gone.
  std::shared_ptr<ManualApprovalPrompt> prompt_ = std::make_shared<ManualApprovalPrompt>();
  std::shared_ptr<PairingController> controller_;
  std::vector<Sent> sent_;
  std::vector<PairedPeer> paired_;
  // Whether sendRaw finds a signaling connection to carry the frame.
  bool connected_ = true;
};

using OutcomeKind = PairingController::Outcome::Kind;

// One way for a question to end: `answer` brings it about, and the other fields say what must
// follow. `closes` counts the calls to close() expected from the controller.
struct AnswerCase {
  const char* name;
  std::function<void(ManualApprovalPrompt&, ManualMainQueue&)> answer;
  bool approved;
  int closes;
  OutcomeKind outcome;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class PairingControllerAnswers : public PairingControllerTest,
                                 public ::testing::WithParamInterface<AnswerCase> {};

// Follows a request through to its answer and checks the same things for an approval, a denial and
// a time-out: one result to the asking phone, and nothing left on offer.
TEST_P(PairingControllerAnswers, SendOneSignedResultAndWithdrawTheCode) {
  const auto& c = GetParam();
  auto link = controller_->makeCode();

  // Calls handle() directly, not deliver(), to catch the moment when the request is accepted but
  // the question is still waiting in the queue.
  controller_->handle(phone_.id, request(link, phone_));
  EXPECT_TRUE(controller_->asking());
  EXPECT_TRUE(prompt_->questions.empty()) << "asked before handle returned";
  queue_.runUntilIdle();
  ASSERT_EQ(prompt_->questions, std::vector<std::string>{phone_.name});
  EXPECT_TRUE(sent_.empty());

  c.answer(*prompt_, queue_);

  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, phone_.id);
  auto result = sentResult();
  EXPECT_EQ(result.approved, c.approved);
  EXPECT_EQ(result.macId, mac_.id());
  EXPECT_EQ(result.remoteId, phone_.id);
  // Checks the signature the way the phone can, from the link it scanned and its own device
  // details.
  EXPECT_TRUE(PairingProof::verifyResult(link, phone_, result));
  // Unsealed: the result's own members and nothing around them.
  EXPECT_EQ(JsonCoding::parse(sent_[0].payload)->size(), 5u);
  EXPECT_EQ(prompt_->closes, c.closes);

  EXPECT_FALSE(controller_->asking());
  EXPECT_FALSE(controller_->link().value());
  EXPECT_FALSE(controller_->expiresAt().value());
  ASSERT_TRUE(controller_->outcome().value());
  EXPECT_EQ(controller_->outcome().value()->deviceName, phone_.name);
  EXPECT_EQ(controller_->outcome().value()->kind, c.outcome);
  if (c.approved) {
    ASSERT_EQ(paired_.size(), 1u);
    EXPECT_EQ(paired_[0], (PairedPeer{phone_.id, phone_.name, DeviceKind::phone, phone_.publicKey,
                                      queue_.wallNow()}));
    EXPECT_EQ(controller_->lastPaired().value(), phone_.name);
  } else {
    EXPECT_TRUE(paired_.empty());
    EXPECT_FALSE(controller_->lastPaired().value());
  }

  // The first answer won: later clicks and the time limit change nothing.
  prompt_->allow();
  prompt_->deny();
  // Twice the limit, 220 seconds, so a timer left armed by mistake would have fired by now.
  queue_.advance(PairingController::kApprovalTimeout * 2);
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(paired_.size(), c.approved ? 1u : 0u);
  EXPECT_EQ(prompt_->closes, c.closes);
}

// The controller closes the question only on a time-out. After a button press it leaves the prompt
// alone, hence the zero closes in the first two cases.
INSTANTIATE_TEST_SUITE_P(
    Answers, PairingControllerAnswers,
    ::testing::Values(AnswerCase{"Allow",
                                 [](ManualApprovalPrompt& p, ManualMainQueue&) { p.allow(); }, true,
                                 0, OutcomeKind::paired},
                      AnswerCase{"DontAllow",
                                 [](ManualApprovalPrompt& p, ManualMainQueue&) { p.deny(); }, false,
                                 0, OutcomeKind::refused},
                      AnswerCase{"Unanswered",
                                 [](ManualApprovalPrompt&, ManualMainQueue& q) {
                                   q.advance(PairingController::kApprovalTimeout);
                                 },
                                 false, 1, OutcomeKind::refused}),
    [](const auto& info) { return std::string(info.param.name); });

// Brackets the limit: at 109.999 seconds the question is still open, and one millisecond later it
// has been closed and a refusal sent.
TEST_F(PairingControllerTest, TheQuestionStaysOpenUntilTheTimeLimitThenCountsAsADenial) {
  auto link = controller_->makeCode();
  deliver(phone_.id, request(link, phone_));
  queue_.advance(PairingController::kApprovalTimeout - 1ms);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(prompt_->open);
  EXPECT_TRUE(controller_->asking());

  queue_.advance(1ms);
  EXPECT_FALSE(prompt_->open);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(sentResult().approved);
}

// The texts are spelled out again instead of being taken from the constants, so a change of
// wording has to be made here too.
TEST_F(PairingControllerTest, AlertTextsAreTheProductsOwn) {
  EXPECT_EQ(ApprovalPrompt::messageText("Ada’s Phone"),
            "Allow \u201cAda’s Phone\u201d to control this Mac?");
  EXPECT_EQ(ApprovalPrompt::kInformativeText,
            "It will be able to see your screen and use your mouse and keyboard whenever Ombrel "
            "is online. You can remove it later in Ombrel.");
  EXPECT_EQ(ApprovalPrompt::kAllowButton, "Allow");
  EXPECT_EQ(ApprovalPrompt::kDenyButton, "Don\u2019t Allow");
}

TEST_F(PairingControllerTest, MakeCodePublishesALinkToThisComputerThatExpiresAfterFiveMinutes) {
  // Completes a first pairing so that lastPaired holds a name; otherwise the later check that
  // makeCode() clears it would prove nothing.
  auto first = controller_->makeCode();
  deliver(phone_.id, request(first, phone_));
  prompt_->allow();
  ASSERT_TRUE(controller_->lastPaired().value());

  int published = 0;
  // Counts changes from here on. The expected count of 1 also requires that subscribing does not
  // itself report the current value.
  auto subscription = controller_->link().subscribe([&](const auto&) { ++published; });
  auto link = controller_->makeCode();
  EXPECT_EQ(published, 1);
  EXPECT_EQ(controller_->link().value(), link);
  EXPECT_EQ(link.macId, mac_.id());
  EXPECT_EQ(link.fingerprint, Fingerprint::of(mac_.publicKeyData()));
  EXPECT_EQ(link.macName, "Studio Mac");
  EXPECT_NE(link.secret, first.secret);
  EXPECT_EQ(controller_->expiresAt().value(), queue_.wallNow() + 300s);
  EXPECT_FALSE(controller_->lastPaired().value());

  // Expired only once the instant has passed; the code is not withdrawn on its own.
  queue_.advance(300s);
  // At exactly 300 seconds the clock equals the expiry instant, and isExpired() asks for strictly
  // later.
  EXPECT_FALSE(controller_->isExpired());
  queue_.advance(1ms);
  EXPECT_TRUE(controller_->isExpired());
  EXPECT_EQ(controller_->link().value(), link);

  controller_->cancel();
  EXPECT_FALSE(controller_->link().value());
  EXPECT_FALSE(controller_->expiresAt().value());
  // Cancelling removes the expiry instant, so the code counts as withdrawn and no longer as
  // expired.
  EXPECT_FALSE(controller_->isExpired());
}

// Reads the image back and parses the text, so the test covers the link's whole way through the QR
// code and not just the image size.
TEST_F(PairingControllerTest, QRImageIsTheLinkAtTheRequestedWidthAndNothingWithoutALink) {
  EXPECT_FALSE(controller_->qrImage(200));
  auto link = controller_->makeCode();
  auto image = controller_->qrImage(200);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 200);
  auto texts = testing::readQRCodes(*image);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(PairingLink::parse(texts[0]), link);
  controller_->cancel();
  EXPECT_FALSE(controller_->qrImage(200));
}

// Each case ends with a request that must leave no trace: no question, no reply, no published
// change. Where the code should survive it, the real phone pairs with it afterwards.
struct RefusalCase {
  const char* name;
  // Given the fixture and the code just made; returns the sender and the payload to refuse.
  std::function<std::pair<std::string, Bytes>(PairingControllerTest&, const PairingLink&)> make;
  // False where the case itself cancels the code, lets it expire or uses it up, so there is
  // nothing left for the real phone to pair with.
  bool codeStaysUsable;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class PairingControllerRefusals : public PairingControllerTest,
                                  public ::testing::WithParamInterface<RefusalCase> {};

// Delivers the refused request and compares counts before and after. A code that should survive is
// then used for a proper request, which must raise exactly one more question.
TEST_P(PairingControllerRefusals, DropSilently) {
  const auto& c = GetParam();
  auto link = controller_->makeCode();
  auto [from, payload] = c.make(*this, link);

  // Taken after make(), because a case may do a complete pairing of its own first, as the replay
  // does. Only what the refused request adds is measured.
  const auto questions = prompt_->questions.size();
  const auto sent = sent_.size();
  const auto paired = paired_.size();
  int published = 0;
  auto s1 = controller_->link().subscribe([&](const auto&) { ++published; });
  auto s2 = controller_->expiresAt().subscribe([&](const auto&) { ++published; });
  auto s3 = controller_->lastPaired().subscribe([&](const auto&) { ++published; });

  deliver(from, payload);
  // Lets a question opened by mistake run out and show itself as a sent refusal. The 110 seconds
  // stay well within the code's 300, so the code is still valid for the follow-up below.
  queue_.advance(PairingController::kApprovalTimeout);

  EXPECT_EQ(prompt_->questions.size(), questions);
  EXPECT_EQ(sent_.size(), sent);
  EXPECT_EQ(paired_.size(), paired);
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(controller_->asking());

  if (c.codeStaysUsable) {
    ASSERT_TRUE(controller_->link().value());
    // Uses the link now on offer and not the one from the start, since a case may have replaced
    // the code.
    deliver(phone_.id, request(*controller_->link().value(), phone_));
    EXPECT_EQ(prompt_->questions.size(), questions + 1) << "the code was spent";
  }
}

using Made = std::pair<std::string, Bytes>;

INSTANTIATE_TEST_SUITE_P(
    Requests, PairingControllerRefusals,
    ::testing::Values(
        RefusalCase{"NotJson",
                    [](PairingControllerTest& t, const PairingLink&) {
                      return Made{t.phone_.id, toBytes("pair me")};
                    },
                    true},
        RefusalCase{"NotARequest",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      // Valid JSON that names the right computer but has neither device nor proof,
                      // so it fails when the request is decoded.
                      return Made{t.phone_.id, JsonCoding::dumpBytes(Json{{"macId", link.macId}})};
                    },
                    true},
        RefusalCase{"ProofNotBase64",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto json = requestJson(link, t.phone_);
                      // The percent sign is not in the Base64 alphabet, so the proof cannot be
                      // decoded.
                      json["proof"] = "%%%%";
                      return Made{t.phone_.id, JsonCoding::dumpBytes(json)};
                    },
                    true},
        RefusalCase{"ForAnotherComputer",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto other = link;
                      // Changed before the proof is made, so the request is consistent in itself
                      // and it is the address that gets it dropped.
                      other.macId = Uuid::random();
                      return Made{t.phone_.id, request(other, t.phone_)};
                    },
                    true},
        RefusalCase{"SentByAnotherDevice",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      // The request is the phone's own and its proof is right, but the frame comes
                      // from a different sender id.
                      return Made{Uuid::random(), request(link, t.phone_)};
                    },
                    true},
        RefusalCase{"WrongProof",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto guessed = link;
                      // A single flipped bit is enough to make the proof wrong. The code must
                      // survive it, or one bad guess would cost the real phone its pairing.
                      guessed.secret[0] ^= 1;
                      return Made{t.phone_.id, request(guessed, t.phone_)};
                    },
                    true},
        RefusalCase{"TruncatedProof",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto json = requestJson(link, t.phone_);
                      auto proof = PairingProof::makeProof(link.secret, link.macId, t.phone_);
                      // The first 16 bytes of the correct proof: a matching prefix must not pass
                      // for the whole.
                      json["proof"] = Base64::encode(std::span(proof).first(16));
                      return Made{t.phone_.id, JsonCoding::dumpBytes(json)};
                    },
                    true},
        RefusalCase{"ProofForAnotherKey",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto json = requestJson(link, t.phone_);
                      // The proof was made over the phone's real key. Swapping the key afterwards
                      // leaves id and sender matching, so the proof has to catch it.
                      json["remote"]["publicKey"] = newIdentity().publicKeyBase64();
                      return Made{t.phone_.id, JsonCoding::dumpBytes(json)};
                    },
                    true},
        RefusalCase{"FromTheCodeBeforeTheLatest",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      (void)t.controller_->makeCode();
                      // `link` now belongs to the earlier code, whose secret the call above has
                      // replaced.
                      return Made{t.phone_.id, request(link, t.phone_)};
                    },
                    true},
        RefusalCase{"WithNoCodeOnOffer",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      t.controller_->cancel();
                      return Made{t.phone_.id, request(link, t.phone_)};
                    },
                    false},
        RefusalCase{"AfterTheCodeExpired",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      // One second past the lifetime. The secret is still held by the controller,
                      // so the request gets as far as the proof, which is refused because of the
                      // time.
                      t.queue_.advance(PairingSecret::kLifetime + 1s);
                      // Still on display: the views show it as expired.
                      EXPECT_TRUE(t.controller_->link().value());
                      EXPECT_TRUE(t.controller_->isExpired());
                      return Made{t.phone_.id, request(link, t.phone_)};
                    },
                    false},
        RefusalCase{"ReplayedAfterTheAnswer",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      t.deliver(t.phone_.id, request(link, t.phone_));
                      t.prompt_->allow();
                      // The same request once more after the first was allowed; the answer has
                      // withdrawn the code by then.
                      return Made{t.phone_.id, request(link, t.phone_)};
                    },
                    false},
        RefusalCase{"OfOneMegabyte",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto json = requestJson(link, t.phone_);
                      // Far above the 16 KiB limit, so the payload is dropped before it is parsed,
                      // although the rest of it is a valid request.
                      json["padding"] = std::string(1024 * 1024, 'p');
                      return Made{t.phone_.id, JsonCoding::dumpBytes(json)};
                    },
                    true},
        RefusalCase{"WithAFiveKilobyteName",
                    [](PairingControllerTest& t, const PairingLink& link) {
                      auto remote = t.phone_;
                      // 5120 bytes exceed the 1024 allowed for a name but stay below the 16 KiB
                      // for the payload, so this reaches the name check. The proof is made over
                      // this long name and is itself correct.
                      remote.name = std::string(5 * 1024, 'n');
                      return Made{t.phone_.id, request(link, remote)};
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairingControllerTest, ANameAtTheLimitIsAsked) {
  auto link = controller_->makeCode();
  auto remote = phone_;
  // Exactly 1024 bytes: the controller drops names that are longer, not those that just fit.
  remote.name = std::string(PairingController::kMaxDeviceNameBytes, 'n');
  deliver(phone_.id, request(link, remote));
  EXPECT_EQ(prompt_->questions, std::vector<std::string>{remote.name});
}

// While one question is open, repeats, other devices, broken JSON and requests for brand-new codes
// must neither open a second question nor disturb the first.
TEST_F(PairingControllerTest, AFloodDuringTheQuestionChangesNothingAndAsksOnce) {
  auto link = controller_->makeCode();
  deliver(phone_.id, request(link, phone_));
  ASSERT_EQ(prompt_->questions.size(), 1u);

  for (int i = 0; i < 200; ++i) {
    auto other = phone_;
    other.id = Uuid::random();
    other.name = "Other " + std::to_string(i);
    deliver(phone_.id, request(link, phone_));
    deliver(other.id, request(link, other));
    deliver(other.id, toBytes("{"));
    // A code made meanwhile is no way around the open question.
    auto fresh = controller_->makeCode();
    // Correct in every respect, with a proof for the code just made, so the open question is the
    // one reason left to drop it.
    deliver(other.id, request(fresh, other));
  }
  EXPECT_EQ(prompt_->questions.size(), 1u);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(paired_.empty());
  EXPECT_TRUE(controller_->asking());

  prompt_->allow();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].to, phone_.id);
  EXPECT_TRUE(sentResult().approved);
  ASSERT_EQ(paired_.size(), 1u);
  EXPECT_EQ(paired_[0].deviceId, phone_.id);
  // The answer also withdraws the code made during the question.
  EXPECT_FALSE(controller_->link().value());
}

// cancel() takes back the offer, not the question: the user's later "Allow" must still be sent and
// the device reported.
TEST_F(PairingControllerTest, CancelDuringTheQuestionStillSendsTheAnswerAndStoresTheDevice) {
  auto link = controller_->makeCode();
  deliver(phone_.id, request(link, phone_));
  controller_->cancel();
  EXPECT_TRUE(controller_->asking());
  prompt_->allow();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sentResult().approved);
  EXPECT_EQ(paired_.size(), 1u);
  EXPECT_EQ(controller_->lastPaired().value(), phone_.name);
  ASSERT_TRUE(controller_->outcome().value());
  EXPECT_EQ(controller_->outcome().value()->kind, OutcomeKind::paired);
}

TEST_F(PairingControllerTest, AnAllowThatNoConnectionCanCarryPairsNothing) {
  auto link = controller_->makeCode();
  deliver(phone_.id, request(link, phone_));
  // Paused or signed out while the user decides: the phone would never hear the answer.
  connected_ = false;
  // Empties the link before the subscription below, so what that records comes from the withdrawal
  // at the end of the pairing. The expected single entry means that clearing an already empty link
  // still notifies subscribers.
  controller_->cancel();
  std::vector<std::optional<PairingController::Outcome>> outcomeAtWithdrawal;
  auto subscription = controller_->link().subscribe([&](const std::optional<PairingLink>& l) {
    if (!l) outcomeAtWithdrawal.push_back(controller_->outcome().value());
  });

  prompt_->allow();

  // The attempt was made and carried a signed approval; what keeps the device from being stored is
  // that sendRaw returned false.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sentResult().approved);
  EXPECT_TRUE(paired_.empty());
  EXPECT_FALSE(controller_->lastPaired().value());
  ASSERT_TRUE(controller_->outcome().value());
  EXPECT_EQ(controller_->outcome().value()->kind, OutcomeKind::unsent);
  EXPECT_EQ(controller_->outcome().value()->deviceName, phone_.name);
  // Whoever waits on the pairing hears how it ended before the code goes away.
  ASSERT_EQ(outcomeAtWithdrawal.size(), 1u);
  ASSERT_TRUE(outcomeAtWithdrawal[0]);
  EXPECT_EQ(outcomeAtWithdrawal[0]->kind, OutcomeKind::unsent);
}

TEST_F(PairingControllerTest, AControllerThatGoesAwayClosesItsQuestionAndAnswersNothing) {
  auto link = controller_->makeCode();
  deliver(phone_.id, request(link, phone_));
  // Drops the only owning reference while the question is open. The prompt lives on in the fixture
  // and still holds the answer callback, whose weak pointer can no longer be locked.
  controller_.reset();
  EXPECT_EQ(prompt_->closes, 1);
  prompt_->allow();
  queue_.advance(PairingController::kApprovalTimeout);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(paired_.empty());
}

TEST_F(PairingControllerTest, AControllerThatGoesAwayBeforeAskingNeverAsks) {
  auto link = controller_->makeCode();
  // Not deliver(): the posted task must still be waiting when the controller goes away, so that it
  // runs against an expired weak pointer.
  controller_->handle(phone_.id, request(link, phone_));
  controller_.reset();
  queue_.advance(PairingController::kApprovalTimeout);
  EXPECT_TRUE(prompt_->questions.empty());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PairingControllerTest, NeitherTheSecretNorAProofReachesTheLog) {
  std::vector<std::string> lines;
  // The sink captures the local `lines`, so the previous one has to be put back before this test
  // returns.
  auto previous = Log::setSink([&](const LogRecord& r) { lines.push_back(r.message); });
  // Reasons for dropped requests are logged at debug level and would otherwise not be captured.
  Log::setMinimumLevel(LogLevel::debug);

  auto link = controller_->makeCode();
  auto wrong = link;
  wrong.secret[5] ^= 0x40;
  deliver(phone_.id, request(wrong, phone_));
  deliver(phone_.id, request(link, phone_));
  // The same request again while the question is open, to cover the line logged for that refusal
  // as well.
  deliver(phone_.id, request(link, phone_));
  prompt_->deny();

  Log::setMinimumLevel(LogLevel::info);
  Log::setSink(previous);
  // Without any captured line the search below would pass without having checked anything.
  ASSERT_FALSE(lines.empty());
  // Searches for the secret in both Base64 forms, URL-safe and standard, since they can differ for
  // the same bytes.
  std::vector<std::string> secrets{Base64::encodeURL(link.secret), Base64::encode(link.secret)};
  for (const auto& l : {link, wrong}) {
    // Includes the proof made from the altered secret: a refused proof must stay out of the log
    // just like an accepted one.
    secrets.push_back(Base64::encode(PairingProof::makeProof(l.secret, l.macId, phone_)));
  }
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ombrel
