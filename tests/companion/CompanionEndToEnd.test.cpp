// ombrel-companion from outside, as people and scripts use it: a real ombrel-cloud on loopback,
// the companion as its own process with its own profile, and the host's side in this process on
// the kit's signaling connection with the real pairing controller. The controller's question runs
// on a queue of its own whose virtual time the test moves.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "CompanionProcess.h"
#include "Tovrand/Pairing/PairingController.h"
#include "Tovrand/Pairing/Testing/ManualApprovalPrompt.h"
#include "TovrandCompanion/Profile/CompanionProfile.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"
#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"

namespace ombrel::test {
namespace {

// Throws instead of asserting because GoogleTest's ASSERT macros need a function returning void,
// and this one fills mac_ while the fixture is being constructed, before SetUp runs.
DeviceIdentity newIdentity() {
  auto identity = DeviceIdentity::makeEphemeral();
  if (!identity) throw std::runtime_error("no identity");
  return *identity;
}

// What a relay pretending to be the host answers, approved but signed by another key: nothing,
// that alone, or that ahead of the host's own answer.
enum class Forgery { none, only, first };

// Two queues drive the host's side. network_ carries the API client and the signaling connection,
// and moves only while a test waits on it; questionQueue_ carries the pairing controller. A
// pairing test calls signInCompanion, then bringHostOnline, then pair, because pair needs the
// controller that bringHostOnline creates. GoogleTest builds a new fixture for each test, so
// cloud, profile and host identity are not shared between tests.
class CompanionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = CloudProcess::start();
    profile_ = makeScratchFolder("companion-e2e");
  }

  // Signaling is stopped before the members are destroyed, because its callbacks capture this
  // fixture. It is null in tests that never brought the host online.
  void TearDown() override {
    if (HasFailure()) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    if (signaling_) signaling_->stop();
    std::filesystem::remove_all(profile_);
  }

  // Puts the global options ahead of the verb: {"hosts"} becomes --profile, the folder, --json,
  // hosts. The tests name --server only at a profile's first sign-in; later commands rely on what
  // the profile holds.
  std::vector<std::string> companion(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--profile", profile_.string(), "--json"});
    return args;
  }

  void signInCompanion() {
    std::vector<Json> lines;
    ASSERT_EQ(CompanionProcess::run(companion({"--server", cloud_->url(), "sign-in", "--dev-email",
                                               "ada@test", "--name", "Ada’s Phone"}),
                                    &lines),
              0);
    ASSERT_EQ(lines.size(), 1u);
    phoneId_ = lines[0].value("deviceId", "");
    ASSERT_FALSE(phoneId_.empty());
  }

  // The host: signed in to the same account, online, with its pairing controller.
  void bringHostOnline() {
    // Signs in with the same address as signInCompanion, which puts host and companion on one
    // account.
    ServerConfig config{cloud_->url()};
    api_ = APIClient::create(config, std::make_shared<MemoryTokenStore>(), session_, network_);
    // Two layers: the optional is empty until the callback has run, and the result inside tells
    // whether the sign-in succeeded. The callback writes to this local, so the function waits for
    // it before going on.
    std::optional<APIClient::Result<Tokens>> signedIn;
    auto credential = devCredential(*cloud_, "ada@test");
    api_->appleSignIn(credential.identityToken, credential.nonce,
                      mac_.deviceInfo("Studio Mac", DeviceKind::mac),
                      [&](auto result) { signedIn = std::move(result); });
    ASSERT_TRUE(network_.waitUntil([&] { return signedIn.has_value(); }));
    ASSERT_TRUE(*signedIn);
    signaling_ = CloudSignaling::create(api_, config, mac_.id(), session_, network_);
    controller_ = PairingController::create(questionQueue_, mac_, "Studio Mac", prompt_);
    // Returns true once the message is handed to signaling; it says nothing about delivery.
    controller_->sendRaw = [this](const std::string& to, const std::string& type,
                                  const Bytes& payload) {
      signaling_->send(to, type, payload);
      return true;
    };
    // Set before start, so that no message can arrive without a handler. With Forgery::none the
    // controller alone answers; with only, the forged result goes out and the controller never
    // hears of the request, so no question is asked; with first, the forged result is sent before
    // the controller starts its question, which puts it ahead of the host's own.
    signaling_->onMessage = [this](const std::string& from, const std::string& type,
                                   const Bytes& payload) {
      if (type != PairingController::kRequestType || ignoreRequests_) return;
      if (forgery_ != Forgery::none) answerWithAnotherKey(from, payload);
      if (forgery_ == Forgery::only) return;
      controller_->handle(from, payload);
    };
    signaling_->start();
    // Pairing must not begin earlier, since the companion gives up at once on a host that is
    // offline.
    ASSERT_TRUE(
        network_.waitUntil([&] { return signaling_->state().value() == SignalingState::online; }));
  }

  // What a relay pretending to be the host could send: approved, but not signed by the key the
  // link names.
  void answerWithAnotherKey(const std::string& from, const Bytes& payload) {
    auto json = JsonCoding::parse(payload);
    // Unparsable JSON is turned into a decoding error too, so the one assertion below covers both
    // failures.
    auto request = json ? PairRequest::fromJson(*json)
                        : Decoded<PairRequest>(std::unexpected(DecodeError{"request"}));
    ASSERT_TRUE(request);
    auto key = SoftwareSigningKey::generate();
    ASSERT_TRUE(key);
    // Carries the host's own id with a freshly generated key, so only the signature can give the
    // forgery away.
    DeviceIdentity impostor(mac_.id(), std::make_shared<SoftwareSigningKey>(std::move(*key)));
    auto result = PairingProof::makeResult(impostor, request->remote, true);
    ASSERT_TRUE(result);
    // Goes out over the host's own connection, so the sender is right as well.
    signaling_->send(from, std::string(PairingController::kResultType),
                     JsonCoding::dumpBytes(result->toJson()));
  }

  // Runs `pair` on a fresh code, lets `answer` act for the host's user, and waits for the end.
  int pair(const std::function<void()>& answer, std::vector<Json>& lines,
           const std::string& wait = "120") {
    // The code is made first because the companion takes its link as an argument. `answer` runs
    // while the companion is waiting and may itself serve network_; after it, waitServing keeps
    // serving so that the host's result can leave. An empty `answer` means nobody acts. With the
    // default wait of 120 seconds, waitServing's 90 seconds normally run out first, so a lost
    // answer shows as status -1 and not as the companion's own refusal.
    auto link = controller_->makeCode();
    CompanionProcess process(companion({"pair", link.url(), "--wait", wait}));
    process.closeInput();
    if (answer) answer();
    int status = process.waitServing(network_);
    lines = process.lines();
    return status;
  }

  // Has to come before the prompt is answered. The request arrives through network_, but the
  // controller's queue runs only when the test drives it, so its pending work is run before the
  // prompt is examined. Exactly one question also shows that the request was not put to the user
  // twice.
  void waitForQuestion() {
    ASSERT_TRUE(
        network_.waitUntil([&] { return controller_->asking(); }, std::chrono::seconds(30)));
    questionQueue_.runUntilIdle();
    ASSERT_EQ(prompt_->questions.size(), 1u);
  }

  // A new process reads the profile each time, so the result shows what pairing stored and not
  // what an earlier process remembered.
  std::vector<Json> hosts() {
    std::vector<Json> lines;
    EXPECT_EQ(CompanionProcess::run(companion({"hosts"}), &lines), 0);
    return lines;
  }

  // Declared first and so destroyed last, after the connection and client that talk to it.
  std::unique_ptr<CloudProcess> cloud_;
  std::filesystem::path profile_;
  std::string phoneId_;
  ManualMainQueue network_;
  ManualMainQueue questionQueue_;
  std::shared_ptr<HttpSession> session_ = HttpSession::create();
  // Account, signaling and controller all use this one identity, so the id and key in a pairing
  // link match the device the cloud knows.
  DeviceIdentity mac_ = newIdentity();
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<CloudSignaling> signaling_;
  std::shared_ptr<ManualApprovalPrompt> prompt_ = std::make_shared<ManualApprovalPrompt>();
  std::shared_ptr<PairingController> controller_;
  // This and forgery_ are read as each message arrives, so a test sets them before it calls pair.
  bool ignoreRequests_ = false;
  Forgery forgery_ = Forgery::none;
};

TEST_F(CompanionEndToEnd, SignInRegistersThisPhoneOnTheAccountUnderItsNameAndKind) {
  std::vector<Json> lines;
  ASSERT_EQ(
      CompanionProcess::run(companion({"--server", cloud_->url(), "sign-in", "--dev-email",
                                       "ada@test", "--kind", "tablet", "--name", "Ada’s Tablet"}),
                            &lines),
      0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("event", ""), "signedIn");
  const auto id = lines[0].value("deviceId", "");
  // As a phone does: a token from the developer issuer, then the Apple sign-in with it.
  EXPECT_EQ(cloud_->requestCount("POST /dev/token"), 1);
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/apple"), 1);
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/dev"), 0);

  // The host signs in only after the counts above, because its own Apple sign-in would add to
  // them.
  bringHostOnline();
  std::optional<APIClient::Result<std::vector<AccountDevice>>> devices;
  api_->devices([&](auto result) { devices = std::move(result); });
  ASSERT_TRUE(network_.waitUntil([&] { return devices.has_value(); }));
  ASSERT_TRUE(*devices);
  // The first star opens the optional, the second the result inside it.
  auto found = std::ranges::find(**devices, id, &AccountDevice::id);
  ASSERT_NE(found, (*devices)->end());
  EXPECT_EQ(found->name, "Ada’s Tablet");
  EXPECT_EQ(found->kind, DeviceKind::tablet);

  // A second sign-in of the same profile is the same device.
  ASSERT_EQ(CompanionProcess::run(companion({"sign-in", "--dev-email", "ada@test"}), &lines), 0);
  // This sign-in gave neither server nor name, so both had to come from the profile. `run`
  // replaces the contents of `lines`, so entry 0 is the new output.
  EXPECT_EQ(lines.at(0).value("deviceId", ""), id);
  EXPECT_EQ(lines.at(0).value("name", ""), "Ada’s Tablet");
}

TEST_F(CompanionEndToEnd, ASignInTheIssuerRefusesFailsWithoutSavingTheDevice) {
  std::vector<Json> lines;
  EXPECT_EQ(
      CompanionProcess::run(
          companion({"--server", cloud_->url(), "sign-in", "--dev-email", "no-address"}), &lines),
      1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("event", ""), "error");
  EXPECT_EQ(cloud_->requestCount("POST /v1/auth/apple"), 0);
  // Read straight from the folder, which is possible because the companion has already ended.
  EXPECT_FALSE(companion::CompanionProfile(profile_).device());
}

// Status 2 is for a command line that is wrong in itself, 1 for a valid one that cannot be carried
// out. `connect --frames none` gives 2 although the profile is not signed in either, so arguments
// are judged before the sign-in.
TEST_F(CompanionEndToEnd, ExitStatusesTellMistakesFromRefusals) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"pair"}, 2},
      {{"pair", "https://example.invalid/pair"}, 2},
      {{"connect", "--frames", "none"}, 2},
      {{"frobnicate"}, 2},
      // Well formed, but this profile has not signed in.
      {{"hosts"}, 1},
      {{"connect"}, 1},
  };
  for (const auto& [args, status] : cases) {
    std::vector<Json> lines;
    EXPECT_EQ(CompanionProcess::run(companion(args), &lines), status) << args[0];
  }
}

// One row of the pairing table: what happens on the host, and what the companion must then report.
// A null `act` leaves the host's user out of it, and an empty `reason` also matches output without
// that member.
struct Answer {
  const char* name;
  std::function<void(CompanionEndToEnd&, ManualApprovalPrompt&, ManualMainQueue&)> act;
  Forgery forge;
  int status;
  const char* event;
  const char* reason;
  // How long the companion waits for an answer that verifies, in seconds.
  const char* wait = "120";
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const Answer& c, std::ostream* os) {
  *os << c.name;
}

class CompanionPairing : public CompanionEndToEnd, public ::testing::WithParamInterface<Answer> {
 public:
  // Opens the protected waitForQuestion to the table's lambdas, which are not members of the
  // fixture. They receive the base class, as Answer is declared before this one, and cast down;
  // the cast holds because each TEST_P object derives from CompanionPairing.
  void question() { waitForQuestion(); }
};

TEST_P(CompanionPairing, StoresTheHostOnlyWhenItsUserAllowedAndTheAnswerVerifies) {
  signInCompanion();
  bringHostOnline();
  forgery_ = GetParam().forge;
  std::vector<Json> lines;
  std::function<void()> answer;
  if (GetParam().act) answer = [&] { GetParam().act(*this, *prompt_, questionQueue_); };
  int status = pair(answer, lines, GetParam().wait);
  EXPECT_EQ(status, GetParam().status);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("event", ""), GetParam().event);
  EXPECT_EQ(lines[0].value("reason", ""), GetParam().reason);

  // Checked after refusals too: a refused pairing must leave nothing in the profile.
  auto listed = hosts();
  if (GetParam().status == 0) {
    EXPECT_EQ(lines[0].value("hostId", ""), mac_.id());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value("id", ""), mac_.id());
    EXPECT_EQ(listed[0].value("name", ""), "Studio Mac");
  } else {
    EXPECT_TRUE(listed.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CompanionPairing,
    ::testing::Values(Answer{"Allowed",
                             [](CompanionEndToEnd& t, ManualApprovalPrompt& p, ManualMainQueue&) {
                               static_cast<CompanionPairing&>(t).question();
                               p.allow();
                             },
                             Forgery::none, 0, "paired", ""},
                      Answer{"NotAllowed",
                             [](CompanionEndToEnd& t, ManualApprovalPrompt& p, ManualMainQueue&) {
                               static_cast<CompanionPairing&>(t).question();
                               p.deny();
                             },
                             Forgery::none, 1, "pairRefused", "denied"},
                      Answer{"LeftUnansweredOnTheHost",
                             [](CompanionEndToEnd& t, ManualApprovalPrompt&, ManualMainQueue& q) {
                               static_cast<CompanionPairing&>(t).question();
                               // Moves virtual time only, so the timeout costs no real waiting.
                               // The question must already be open, or there would be no timeout
                               // to run out. The companion sees the same "denied" as after a
                               // refusal by the user.
                               q.advance(PairingController::kApprovalTimeout);
                             },
                             Forgery::none, 1, "pairRefused", "denied"},
                      // Passed over: the wait runs out, and says why nothing was stored.
                      Answer{"SignedByAnotherKey", nullptr, Forgery::only, 1, "pairRefused",
                             "unverified", "5"},
                      // Anyone on the relay's path can send a result first; the host's own
                      // answer still counts.
                      Answer{"SignedByAnotherKeyBeforeTheHostAllowed",
                             [](CompanionEndToEnd& t, ManualApprovalPrompt& p, ManualMainQueue&) {
                               // By the time the question is open, the forged result has already
                               // been sent.
                               static_cast<CompanionPairing&>(t).question();
                               p.allow();
                             },
                             Forgery::first, 0, "paired", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CompanionEndToEnd, AHostThatNeverAnswersLeavesThePhoneUnpaired) {
  signInCompanion();
  bringHostOnline();
  // The host stays online but drops the request, so no result comes at all. That is "unanswered",
  // unlike a result that arrives and fails to verify.
  ignoreRequests_ = true;
  std::vector<Json> lines;
  EXPECT_EQ(pair(nullptr, lines, "1"), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("reason", ""), "unanswered");
  EXPECT_TRUE(hosts().empty());
}

TEST_F(CompanionEndToEnd, PairingWithAHostThatIsNotOnlineSaysSoAtOnce) {
  signInCompanion();
  // Built by hand, since without bringHostOnline there is no controller to make a code. Id and
  // fingerprint are genuine, and the secret can be any fixed bytes because no host receives it.
  PairingLink link{mac_.id(), Fingerprint::of(mac_.publicKeyData()), {}, "Studio Mac"};
  link.secret.fill(3);
  std::vector<Json> lines;
  EXPECT_EQ(CompanionProcess::run(companion({"pair", link.url()}), &lines), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("event", ""), "error");
  EXPECT_EQ(lines[0].value("message", ""), "the host is offline");
}

TEST_F(CompanionEndToEnd, HostsShowWhetherEachPairedHostIsOnline) {
  signInCompanion();
  bringHostOnline();
  std::vector<Json> lines;
  ASSERT_EQ(pair(
                [&] {
                  waitForQuestion();
                  prompt_->allow();
                },
                lines),
            0);
  auto listed = hosts();
  ASSERT_EQ(listed.size(), 1u);
  // The default is false here and true in the loop below, so a missing "online" member fails the
  // test in both places.
  EXPECT_EQ(listed[0].value("online", false), true);

  signaling_->stop();
  // The cloud learns of the closed socket in its own time.
  bool offline = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!offline && std::chrono::steady_clock::now() < until) {
    // The condition is never met on purpose: this serves network_ for 100 milliseconds between
    // polls, so that the closing can proceed.
    network_.waitUntil([] { return false; }, std::chrono::milliseconds(100));
    auto now = hosts();
    offline = now.size() == 1 && now[0].value("online", true) == false;
  }
  EXPECT_TRUE(offline);
}

}  // namespace
}  // namespace ombrel::test
