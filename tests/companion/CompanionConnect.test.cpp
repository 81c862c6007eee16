// `ombrel-companion connect` from outside against a host in this process: either played on the
// kit's own pieces (the signaling connection, the message sealer, the answering peer session and
// the screen capturer of the Xvfb display), or the host's real session service wired to the
// signaling and the sealer as the app model wires it, capturing and driving the Xvfb display.
// Everything between them is sealed, relayed by a real ombrel-cloud and negotiated on loopback
// alone.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "CloudTestSupport.h"
#include "CompanionProcess.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Capture/ScreenCapturer.h"
#include "Tovrand/Host/HostService.h"
#include "Tovrand/System/Testing/ManualLockSignals.h"
#include "TovrandCompanion/Profile/CompanionProfile.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "TovrandRTC/Peer/PeerSession.h"

// Last: its macros (KeyPress, None, Bool) would rename names in the headers above.
#include <X11/Xlib.h>

#include "Tovrand/Input/Linux/X11RecordingWindow.h"

namespace ombrel::test {
namespace {

using namespace std::chrono_literals;

// Throws instead of asserting because mac_ is initialized with it while the fixture is being
// constructed, and a fatal gtest assertion works only in functions that return void.
DeviceIdentity newIdentity() {
  auto identity = DeviceIdentity::makeEphemeral();
  if (!identity) throw std::runtime_error("no identity");
  return *identity;
}

// Peer table of one entry, handed to the sealer so that a message opens only under the id and key
// of the paired phone. The entry is empty until SetUp fills it; an id other than its own gives
// nullopt.
struct OnePeer final : PeerLookup {
  PairedPeer entry;
  std::optional<PairedPeer> peer(std::string_view id) const override {
    if (id == entry.deviceId) return entry;
    return std::nullopt;
  }
};

// Each byte goes through unsigned char first: where char is signed, 0x80 would widen to 0xFFFFFF80
// and overwrite the higher bytes in the OR. So 00 00 07 80 gives 0x780, or 1920. The caller must
// make sure that four bytes exist from `at` on.
std::uint32_t bigEndian(const std::vector<char>& bytes, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  return (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
}

class CompanionConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    cloud_ = CloudProcess::start();
    profile_ = makeScratchFolder("companion-connect");
    std::vector<Json> lines;
    // The same account that the host signs in to in bringHostOnline(), which is what lets the
    // relay connect the two.
    ASSERT_EQ(
        CompanionProcess::run(
            companion({"--server", cloud_->url(), "sign-in", "--dev-email", "ada@test"}), &lines),
        0);
    // Paired both ways, as a completed pairing leaves the two sides.
    companion::CompanionProfile profile(profile_);
    auto phone = profile.identity();
    ASSERT_TRUE(phone);
    // This is the key that sealer_ checks the phone's messages against, so it has to come from the
    // profile the companion process itself uses.
    phone_.entry = {phone->id(), "Ada’s Phone", DeviceKind::phone, phone->publicKeyBase64(),
                    WallClock::now()};
    // The name is the one that tests pass to `connect`. It is also the only host stored, so a
    // `connect` without a name has one candidate.
    profile.hosts()->upsert(
        {mac_.id(), "Studio Mac", DeviceKind::mac, mac_.publicKeyBase64(), WallClock::now()});

    // Asks X itself for the size, independently of the capture under test, so that the frame
    // checks compare two separate sources.
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    screenWidth_ = DisplayWidth(x, DefaultScreen(x));
    screenHeight_ = DisplayHeight(x, DefaultScreen(x));
    XCloseDisplay(x);

    // Comes last because incoming messages are opened with phone_, which must be filled by then.
    bringHostOnline();
  }

  // gtest also calls this after SetUp stopped at a fatal assertion, so the members created along
  // the way are tested for null first. Sessions and capture are shut down before the signaling
  // they send through, and all of it while network_ still exists to run their last tasks.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : printed_) std::cerr << line.dump() << "\n";
      if (cloud_) std::cerr << "ombrel-cloud log:\n" << cloud_->log();
    }
    if (host_) {
      host_->endSession(std::nullopt);
      host_.reset();
      // The capture of an ended session stops on later turns; none may outlive the queue.
      EXPECT_TRUE(network_.waitUntil([] { return X11DisplayCapture::runningStreams() == 0; }, 30s));
    }
    if (rtc_) {
      rtc_->onState = nullptr;
      rtc_->close();
    }
    if (capturer_) {
      // The stop is asynchronous and its callback sets a local variable, so the queue is run until
      // the flag is set, before the capturer is released.
      bool stopped = false;
      capturer_->stop([&] { stopped = true; });
      network_.waitUntil([&] { return stopped; });
    }
    rtc_.reset();
    capturer_.reset();
    if (signaling_) signaling_->stop();
    std::filesystem::remove_all(profile_);
  }

  std::vector<std::string> companion(std::vector<std::string> args) const {
    // Global options go in front of the subcommand: {"hosts"} becomes --profile <folder> --json
    // hosts. With --json the output can be read back as one Json per line.
    args.insert(args.begin(), {"--profile", profile_.string(), "--json"});
    return args;
  }

  void bringHostOnline() {
    ServerConfig config{cloud_->url()};
    api_ = APIClient::create(config, std::make_shared<MemoryTokenStore>(), http_, network_);
    std::optional<APIClient::Result<Tokens>> signedIn;
    auto credential = devCredential(*cloud_, "ada@test");
    api_->appleSignIn(credential.identityToken, credential.nonce,
                      mac_.deviceInfo("Studio Mac", DeviceKind::mac),
                      [&](auto result) { signedIn = std::move(result); });
    ASSERT_TRUE(network_.waitUntil([&] { return signedIn.has_value(); }));
    ASSERT_TRUE(*signedIn);
    signaling_ = CloudSignaling::create(api_, config, mac_.id(), http_, network_);
    signaling_->onMessage = [this](const std::string& from, const std::string& type,
                                   const Bytes& payload) {
      auto message = sealer_.open(payload, from, phone_);
      ASSERT_TRUE(message) << type << " did not open: " << toString(message.error());
      handle(*message);
    };
    signaling_->start();
    ASSERT_TRUE(
        network_.waitUntil([&] { return signaling_->state().value() == SignalingState::online; }));
  }

  // Only the wire type travels outside the seal. If sealing fails, the assertion leaves this
  // function alone: nothing is sent, and the caller carries on.
  void send(const PeerMessage& message) {
    auto sealed = sealer_.seal(message, phone_.entry.deviceId);
    ASSERT_TRUE(sealed);
    signaling_->send(phone_.entry.deviceId, std::string(message.wireType()), *sealed);
  }

  // The host's real session service in place of the stand-in below, sending as the app model
  // does: sealed for the device and signaled.
  void useHostService() {
    lock_.emplace(std::make_unique<ManualLockSignals>());
    HostServiceOptions options;
    options.iceLoopbackOnly = true;
    host_ = HostService::create(network_, *api_, *lock_, DisplayLayers::make(network_),
                                std::move(options));
    host_->send = [this](const std::string& to, const PeerMessage& message) {
      ASSERT_EQ(to, phone_.entry.deviceId);
      send(message);
    };
  }

  // The host's side of a session, cut down to what the phone can see.
  void handle(const PeerMessage& message) {
    if (host_) {
      host_->handle(message, phone_.entry);
      return;
    }
    if (const auto* request = message.as<PeerMessage::ConnectRequest>()) {
      sessionId_ = request->sessionId;
      if (deny_) {
        send(PeerMessage::ConnectDenied{sessionId_, DenyReason::permissionsMissing});
        return;
      }
      send(PeerMessage::ConnectAccepted{sessionId_, false});
      startAnswerer();
    } else if (const auto* offer = message.as<PeerMessage::SdpOffer>()) {
      EXPECT_EQ(offer->sessionId, sessionId_);
      if (refuseDuringSession_) {
        // What the relay answers to a frame sent while the host reconnects, in the middle of a
        // session the phone has seen accepted.
        EXPECT_TRUE(cloud_->control("send?deviceId=" + phone_.entry.deviceId,
                                    R"({"type":"error","code":"peer_offline"})"));
      }
      if (rtc_) rtc_->handleRemoteSDP(offer->sdp);
    } else if (const auto* candidate = message.as<PeerMessage::IceCandidate>()) {
      if (rtc_) rtc_->addCandidate(candidate->candidate);
    } else if (const auto* end = message.as<PeerMessage::SessionEnd>()) {
      EXPECT_EQ(end->sessionId, sessionId_);
      endReason_ = end->reason;
    }
  }

  // Joins capture and connection through one video source: the capturer fills it and the peer
  // session sends from it. The callbacks are set here, before the offer is handed over, because
  // the answer and the candidates come out of them.
  void startAnswerer() {
    auto factory = PeerSession::sharedFactory();
    auto capture = std::make_shared<X11DisplayCapture>();
    displayId_ = capture->mainDisplayId();
    auto source = factory->makeScreenVideoSource();
    capturer_ = ScreenCapturer::create(network_, capture, source);
    rtc_ = PeerSession::create(network_, PeerRole::answerer, {}, factory, {.loopbackOnly = true});
    rtc_->attachVideo(source, 15);
    rtc_->onLocalSDP = [this](const std::string& sdp) {
      send(PeerMessage::SdpAnswer{sessionId_, sdp});
    };
    rtc_->onLocalCandidate = [this](const IceCandidateInfo& c) {
      send(PeerMessage::IceCandidate{sessionId_, c});
    };
    // The greeting waits for the control channel to open, since nothing can be sent on it earlier.
    // The companion prints it as its "hello" event, whose displayId the test compares with
    // displayId_.
    rtc_->onControlState = [this](bool open) {
      if (!open) return;
      HostEvent::Hello hello{
          {{displayId_, "Display", screenWidth_, screenHeight_}}, displayId_, 15, false};
      rtc_->sendControl(ChannelCoding::encode(hello));
    };
    // Builds one recorder per channel, each holding a reference to a fixture member that outlives
    // the call. Input is decoded and dumped again, so tests compare JSON text; bytes that do not
    // decode leave a marker that makes the comparison fail instead of vanishing.
    auto record = [](std::vector<std::string>& into) {
      return [&into](std::span<const std::uint8_t> bytes) {
        auto input = ChannelCoding::decodeRemoteInput(bytes);
        into.push_back(input ? JsonCoding::dump(input->toJson()) : "undecodable");
      };
    };
    rtc_->onControl = record(control_);
    rtc_->onPointer = record(pointer_);
    // Started last, once the source has a session to feed.
    capturer_->start(displayId_, 15);
  }

  // Runs the companion while this side plays the host, until it exits.
  int connect(const std::vector<std::string>& args, std::vector<Json>& lines) {
    CompanionProcess process(companion(args));
    process.closeInput();
    // Runs network_ for as long as the process lives. A plain blocking wait would hang, since the
    // host that the companion is waiting for answers on this very queue.
    int status = process.waitServing(network_);
    lines = process.lines();
    printed_ = lines;
    return status;
  }

  // Returns the first match only, so a repeated event is judged by its first line. Lines that are
  // not objects are skipped before a field is asked for.
  static std::optional<Json> event(const std::vector<Json>& lines, const std::string& name) {
    for (const auto& line : lines) {
      if (line.is_object() && line.value("event", "") == name) return line;
    }
    return std::nullopt;
  }

  std::unique_ptr<CloudProcess> cloud_;
  std::filesystem::path profile_;
  ManualMainQueue network_;
  std::shared_ptr<HttpSession> http_ = HttpSession::create();
  DeviceIdentity mac_ = newIdentity();
  MessageSealer sealer_{mac_, [] { return WallClock::now(); }};
  OnePeer phone_;
  std::shared_ptr<APIClient> api_;
  std::shared_ptr<CloudSignaling> signaling_;
  std::shared_ptr<ScreenCapturer> capturer_;
  std::shared_ptr<PeerSession> rtc_;
  std::optional<LockMonitor> lock_;
  std::shared_ptr<HostService> host_;
  std::string sessionId_;
  std::uint32_t displayId_ = 0;
  std::int64_t screenWidth_ = 0;
  std::int64_t screenHeight_ = 0;
  bool deny_ = false;
  bool refuseDuringSession_ = false;
  std::vector<std::string> control_;
  std::vector<std::string> pointer_;
  std::optional<EndReason> endReason_;
  // What the companion printed, shown when a test fails.
  std::vector<Json> printed_;
};

TEST_F(CompanionConnect, ShowsTheScreenSendsInputAndEndsAfterTheFramesAsked) {
  const auto input = profile_ / "input.jsonl";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the companion reads it. The second line is deliberately no input: it must yield an
  // "error" event while the run still exits with 0.
  std::ofstream(input) << R"({"moveTo":{"x":0.25,"y":0.5}})"
                       << "\n"
                       << "not a remote input\n"
                       << R"({"text":{"_0":"héllo"}})"
                       << "\n"
                       << R"({"click":{"_0":"left","count":2}})"
                       << "\n";
  const auto png = profile_ / "frame.png";
  std::vector<Json> lines;
  ASSERT_EQ(connect({"connect", "Studio Mac", "--loopback-only", "--frames", "1", "--fps", "15",
                     "--save", png.string(), "--input", input.string()},
                    lines),
            0);

  auto hello = event(lines, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->value("displayId", 0u), displayId_);
  auto video = event(lines, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->value("width", 0), screenWidth_);
  EXPECT_EQ(video->value("height", 0), screenHeight_);
  auto ended = event(lines, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "userEnded");
  EXPECT_TRUE(event(lines, "error")) << "the line that is not input is reported";

  // The latest frame, at the display's size.
  std::ifstream file(png, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  // A PNG has its name in bytes 1 to 3, the width in bytes 16 to 19 and the height in 20 to 23, so
  // the reads below need at least 24 bytes.
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
  EXPECT_EQ(bigEndian(bytes, 16), static_cast<std::uint32_t>(screenWidth_));
  EXPECT_EQ(bigEndian(bytes, 20), static_cast<std::uint32_t>(screenHeight_));

  // Moves on "pointer", everything else on "control", the frame rate first.
  ASSERT_TRUE(network_.waitUntil([&] { return endReason_.has_value(); }, 30s));
  // The end travels through the relay and may arrive after the process has exited, hence the wait
  // above.
  EXPECT_EQ(*endReason_, EndReason::userEnded);
  // The two channels have no order between them, so each is compared on its own; within a channel
  // the order of the input file must hold.
  EXPECT_EQ(pointer_, std::vector<std::string>{R"({"moveTo":{"x":0.25,"y":0.5}})"});
  EXPECT_EQ(control_,
            (std::vector<std::string>{R"({"setFrameRate":{"_0":15}})", R"({"text":{"_0":"héllo"}})",
                                      R"({"click":{"_0":"left","count":2}})"}));
}

TEST_F(CompanionConnect, TheHostServiceShowsTheScreenTakesTheInputAndHearsTheEnd) {
  // A window over the whole screen, focused, that reads back what the service injects.
  testing::X11RecordingWindow x;
  ASSERT_TRUE(x.isOpen());
  useHostService();
  const auto input = profile_ / "input.jsonl";
  std::ofstream(input) << R"({"moveTo":{"x":0.25,"y":0.5}})"
                       << "\n"
                       << R"({"text":{"_0":"héllo"}})"
                       << "\n";
  const auto png = profile_ / "frame.png";
  std::vector<Json> lines;
  ASSERT_EQ(connect({"connect", "Studio Mac", "--loopback-only", "--frames", "1", "--save",
                     png.string(), "--input", input.string()},
                    lines),
            0);

  auto hello = event(lines, "hello");
  ASSERT_TRUE(hello);
  const auto displays = host_->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(hello->value("displayId", 0u), displays.front().id);
  auto ended = event(lines, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "userEnded");
  // Every line of this input file is valid, unlike in the test above.
  EXPECT_FALSE(event(lines, "error"));

  std::ifstream file(png, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  ASSERT_GT(bytes.size(), 24u);
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
  EXPECT_EQ(bigEndian(bytes, 16), static_cast<std::uint32_t>(screenWidth_));
  EXPECT_EQ(bigEndian(bytes, 20), static_cast<std::uint32_t>(screenHeight_));

  // The service heard the end and let the device go.
  ASSERT_TRUE(network_.waitUntil([&] { return !host_->connectedPeer().value(); }, 30s));

  // The input reached the X display through the service's injector, which paces typing on the
  // queue's time.
  for (int i = 0; i < 10000 && host_->injector().isPosting(); ++i) network_.advance(10ms);
  // The loop above grants the typing at most 10000 steps of 10 ms, or 100 s of virtual time. This
  // runs what is left on the queue before the window is asked.
  network_.runUntilIdle();
  // Injected keys come back as X events in their own time, so the text is waited for, not read
  // once.
  EXPECT_TRUE(x.waitFor([&](const auto&) { return x.typedText() == "héllo"; }))
      << "typed: " << x.typedText();
  auto [px, py] = x.pointer();
  // Positions are fractions of the screen: on 1280 by 720, 0.25 and 0.5 mean 320 and 360. One
  // pixel of tolerance absorbs rounding.
  EXPECT_NEAR(px, 0.25 * static_cast<double>(screenWidth_), 1.0);
  EXPECT_NEAR(py, 0.5 * static_cast<double>(screenHeight_), 1.0);
}

TEST_F(CompanionConnect, ARelayErrorDuringAnAcceptedSessionLeavesTheSessionRunning) {
  refuseDuringSession_ = true;
  std::vector<Json> lines;
  EXPECT_EQ(connect({"connect", "Studio Mac", "--loopback-only", "--frames", "1"}, lines), 0);
  EXPECT_FALSE(event(lines, "error"));
  EXPECT_TRUE(event(lines, "video"));
  auto ended = event(lines, "ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("reason", ""), "userEnded");
  ASSERT_TRUE(network_.waitUntil([&] { return endReason_.has_value(); }, 30s));
  EXPECT_EQ(*endReason_, EndReason::userEnded);
}

TEST_F(CompanionConnect, ARefusalEndsWithItsReasonAndStatusOne) {
  deny_ = true;
  std::vector<Json> lines;
  // No host is named, so the companion has to settle on the one stored in its profile.
  EXPECT_EQ(connect({"connect", "--loopback-only"}, lines), 1);
  auto denied = event(lines, "denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->value("reason", ""), "permissionsMissing");
  // Only startAnswerer() sets rtc_, so null proves that no capture or peer session began.
  EXPECT_FALSE(rtc_);
}

}  // namespace
}  // namespace ombrel::test
