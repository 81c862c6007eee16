// The host service with real parts: the test plays the phone with an offering peer session on
// loopback, the capturer grabs Xvfb and the injector posts into it, and the API client (signed
// out) fails to fetch ICE servers, so the fallback applies and loopback-only leaves none. Time is
// the ManualMainQueue's: waitUntil pumps media events as they come, advance() runs the timeouts.
// Where a state has no cheap real cause (a network that drops, a channel that reopens), the test
// calls the peer session's installed callback as webrtcbin's report would.
#include "Tovrand/Host/HostService.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/Host/LoopbackIceServers.h"
#include "Tovrand/Input/InputPermission.h"
#include "Tovrand/System/Testing/ManualLockSignals.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Stores/MemoryTokenStore.h"
#include "TovrandRTC/Peer/H264Negotiation.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "Tovrand/Displays/Linux/X11MonitorTesting.h"
#include "Tovrand/Input/Linux/X11RecordingWindow.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace {
// Connections this program opened to an X server, counted on their way to Xlib.
std::atomic<int> xConnectionsOpened{0};
}  // namespace

extern "C" Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  static const auto xlib = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "XOpenDisplay"));
  ++xConnectionsOpened;
  return xlib(name);
}

namespace ombrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kMacKeyA = 0;

PairedPeer device(std::string id) {
  return PairedPeer{std::move(id), "Phone", DeviceKind::phone, "key", WallClock::time_point{}};
}

std::span<const std::uint8_t> bytes(const Bytes& b) {
  return {b.data(), b.size()};
}

// The phone: an offering peer session whose signaling goes through the service.
struct Phone {
  explicit Phone(PairedPeer p) : peer(std::move(p)) {}

  PairedPeer peer;
  std::string sessionId;
  std::shared_ptr<PeerSession> rtc;
  std::vector<std::string> offers;
  std::vector<IceCandidateInfo> candidates;
  std::vector<HostEvent> events;
  std::shared_ptr<RemoteVideoTrack> track;
  // While false the phone keeps its offer and candidates; the test hands them over.
  bool forward = true;
  // False: a receiver that never asks for a key frame, whatever it finds missing.
  bool asksForKeyFrames = true;
  // A decoder that hands each picture on only once this many more have come.
  int picturesHeldBack = 0;

  [[nodiscard]] std::vector<HostEvent> eventsOf(std::size_t index) const {
    std::vector<HostEvent> found;
    for (const auto& e : events) {
      if (e.value.index() == index) found.push_back(e);
    }
    return found;
  }
  [[nodiscard]] std::size_t hellos() const { return eventsOf(0).size(); }
};

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Threads of this process, all or those with this name.
int threads(std::string_view name = {}) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (name.empty()) {
      ++count;
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// A capturer lives until its stop has been reported on the queue: none may outlive the queue.
bool capturersGone() {
  return threads("ombrel.capctl") == 0 && X11DisplayCapture::runningStreams() == 0;
}

class HostServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    x_ = openXDisplay();
    ASSERT_TRUE(x_);
    ASSERT_TRUE(PeerSession::sharedFactory()->usable());
    api_ = APIClient::create(ServerConfig{"http://127.0.0.1:9"},
                             std::make_shared<MemoryTokenStore>(), HttpSession::create(), queue_);
    auto signals = std::make_unique<ManualLockSignals>(initiallyLocked_);
    lockSignals_ = signals.get();
    lock_.emplace(std::move(signals));
    makeService();
  }

  void TearDown() override {
    for (auto* phone : {&p_, &q_}) {
      if (phone->rtc) phone->rtc->close();
    }
    if (service_) {
      service_->endSession(std::nullopt);
      service_.reset();
    }
    // The capture of an ended session stops on later turns.
    EXPECT_TRUE(eventually(capturersGone));
    queue_.runUntilIdle();
  }

  void makeService() {
    HostServiceOptions options;
    options.iceLoopbackOnly = true;
    options.captureGranted = [this] {
      ++captureAsked_;
      return captureGranted_ && X11DisplayCapture::permissionGranted();
    };
    options.inputGranted = [this] {
      ++inputAsked_;
      return inputGranted_ && isAccessibilityGranted();
    };
    service_ =
        HostService::create(queue_, *api_, *lock_, DisplayLayers::make(queue_), std::move(options));
    service_->send = [this](const std::string& to, const PeerMessage& message) {
      sent_.emplace_back(to, message);
      Phone* phone = to == p_.peer.deviceId ? &p_ : to == q_.peer.deviceId ? &q_ : nullptr;
      if (!phone || !phone->rtc || message.sessionId() != phone->sessionId) return;
      if (const auto* answer = message.as<PeerMessage::SdpAnswer>()) {
        phone->rtc->handleRemoteSDP(answer->sdp);
      } else if (const auto* ice = message.as<PeerMessage::IceCandidate>()) {
        phone->rtc->addCandidate(ice->candidate);
      }
    };
  }

  // A new offering session for `phone`, for session `sessionId`; its offer and candidates go to
  // the service while phone.forward holds.
  void makePhone(Phone& phone, std::string sessionId) {
    if (phone.rtc) phone.rtc->close();
    phone.sessionId = std::move(sessionId);
    phone.offers.clear();
    phone.candidates.clear();
    phone.events.clear();
    phone.rtc = PeerSession::create(
        queue_, PeerRole::offerer, {}, PeerSession::sharedFactory(),
        PeerOptions{
            .loopbackOnly = true,
            .relayOnly = false,
            .intraRefresh = false,
            .requestKeyFrames = phone.asksForKeyFrames,
            .decoderPictureThreads = phone.picturesHeldBack > 0 ? phone.picturesHeldBack + 1 : 0});
    auto& rtc = *phone.rtc;
    rtc.onLocalSDP = [this, &phone](const std::string& sdp) {
      phone.offers.push_back(sdp);
      if (phone.forward) service_->handle(PeerMessage::SdpOffer{phone.sessionId, sdp}, phone.peer);
    };
    rtc.onLocalCandidate = [this, &phone](const IceCandidateInfo& c) {
      phone.candidates.push_back(c);
      if (phone.forward) {
        service_->handle(PeerMessage::IceCandidate{phone.sessionId, c}, phone.peer);
      }
    };
    rtc.onControl = [&phone](std::span<const std::uint8_t> b) {
      if (auto event = ChannelCoding::decodeHostEvent(b)) phone.events.push_back(*event);
    };
    rtc.onRemoteVideo = [this, &phone](std::shared_ptr<RemoteVideoTrack> track) {
      phone.track = track;
      track->setFrameHandler([this](const DecodedFrame&) { queue_.post([] {}); });
    };
  }

  void request(Phone& phone, const std::string& sessionId) {
    service_->handle(PeerMessage::ConnectRequest{sessionId, SessionMode::screen}, phone.peer);
  }

  // Asks for a session and brings it up: connected, control channel open, hello received.
  [[nodiscard]] ::testing::AssertionResult connect(Phone& phone, const std::string& sessionId) {
    makePhone(phone, sessionId);
    request(phone, sessionId);
    phone.rtc->start();
    if (waitFor([&] {
          return service_->peerState().value() == PeerState::connected &&
                 phone.rtc->state() == PeerState::connected && phone.rtc->controlOpen() &&
                 phone.rtc->pointerOpen() && phone.hellos() >= 1;
        })) {
      return ::testing::AssertionSuccess();
    }
    const auto& state = service_->peerState().value();
    return ::testing::AssertionFailure()
           << "host " << (state ? toString(*state) : "without session") << ", phone "
           << toString(phone.rtc->state()) << ", control " << phone.rtc->controlOpen()
           << ", hellos " << phone.hellos();
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return queue_.waitUntil(done, timeout);
  }
  // For state outside the queue (the X server's): polls, letting queued work run meanwhile.
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      queue_.waitUntil([] { return false; }, 20ms);
    }
    return true;
  }
  bool nothingHeldSoon() {
    return eventually([this] { return !anythingHeld(); });
  }
  // Lets in-flight work (ICE servers, capture starts) land.
  void settle() {
    queue_.waitUntil([] { return false; }, 200ms);
  }

  void sendInput(Phone& phone, const RemoteInput& input) {
    phone.rtc->sendControl(bytes(ChannelCoding::encode(input)));
  }

  // What the X server holds down now.
  bool keyHeld(KeySym keysym) {
    char keys[32] = {};
    XQueryKeymap(x_.get(), keys);
    const KeyCode code = XKeysymToKeycode(x_.get(), keysym);
    return (keys[code / 8] & (1 << (code % 8))) != 0;
  }
  bool buttonHeld() {
    Window root = 0;
    Window child = 0;
    int rx = 0;
    int ry = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(x_.get(), DefaultRootWindow(x_.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
  }
  bool anythingHeld() {
    char keys[32] = {};
    XQueryKeymap(x_.get(), keys);
    return std::ranges::any_of(keys, [](char bits) { return bits != 0; }) || buttonHeld();
  }

  // Presses a key and a button through the phone's channels and waits until the server has them.
  void holdKeyAndButton(Phone& phone) {
    sendInput(phone, RemoteInput::Key{kMacKeyA, true});
    phone.rtc->sendPointer(
        bytes(ChannelCoding::encode(RemoteInput::Button{MouseButton::left, true})));
    ASSERT_TRUE(eventually([&] { return keyHeld(XK_a) && buttonHeld(); }));
  }
  // Runs the injector's queued work (it paces long input on virtual time).
  void drainInjector() {
    for (int i = 0; i < 10000 && service_->injector().isPosting(); ++i) queue_.advance(10ms);
    queue_.runUntilIdle();
  }

  std::vector<std::pair<std::string, PeerMessage>> sentTo(const std::string& deviceId) const {
    std::vector<std::pair<std::string, PeerMessage>> found;
    for (const auto& s : sent_) {
      if (s.first == deviceId) found.push_back(s);
    }
    return found;
  }
  // The session-level messages, without the answer and candidates of the peer connection.
  std::vector<std::pair<std::string, PeerMessage>> sessionMessages() const {
    std::vector<std::pair<std::string, PeerMessage>> found;
    for (const auto& s : sent_) {
      if (!s.second.as<PeerMessage::SdpAnswer>() && !s.second.as<PeerMessage::IceCandidate>()) {
        found.push_back(s);
      }
    }
    return found;
  }

  ManualMainQueue queue_;
  XDisplayPtr x_;
  std::shared_ptr<APIClient> api_;
  bool initiallyLocked_ = false;
  ManualLockSignals* lockSignals_ = nullptr;
  std::optional<LockMonitor> lock_;
  std::shared_ptr<HostService> service_;
  std::vector<std::pair<std::string, PeerMessage>> sent_;
  bool captureGranted_ = true;
  bool inputGranted_ = true;
  int captureAsked_ = 0;
  int inputAsked_ = 0;
  Phone p_{device("P")};
  Phone q_{device("Q")};
};

TEST_F(HostServiceTest, AnAcceptedSessionShowsTheScreenTakesInputAndEndsWhenThePhoneSaysSo) {
  ASSERT_TRUE(connect(p_, "S1"));
  EXPECT_EQ(service_->connectedPeer().value(), p_.peer);
  EXPECT_EQ(sessionMessages().front(),
            (std::pair<std::string, PeerMessage>{"P", PeerMessage::ConnectAccepted{"S1", false}}));

  // The hello lists the displays with their names and tells the one shown.
  const auto* hello = p_.events.front().as<HostEvent::Hello>();
  ASSERT_TRUE(hello);
  const auto displays = service_->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_EQ(hello->displays, displays);
  for (const auto& d : displays) EXPECT_FALSE(d.name.empty());
  EXPECT_EQ(hello->displayId, service_->capturer()->displayID());
  EXPECT_EQ(hello->frameRate, 30);
  EXPECT_FALSE(hello->locked);

  // The answer's level holds the largest display at the highest rate the phone may ask for.
  std::int64_t width = 0, height = 0;
  for (const auto& d : displays) {
    width = std::max(width, d.width);
    height = std::max(height, d.height);
  }
  const auto level = "profile-level-id=" + H264Negotiation::profileLevelId(width, height, 60);
  std::vector<std::string> answers;
  for (const auto& [to, message] : sent_) {
    if (const auto* answer = message.as<PeerMessage::SdpAnswer>()) answers.push_back(answer->sdp);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].find(level), std::string::npos) << level << "\n" << answers[0];

  ASSERT_TRUE(waitFor([&] { return p_.track && p_.track->framesDecoded() >= 1; }));

  holdKeyAndButton(p_);
  const auto before = sent_.size();
  service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, p_.peer);
  // No reply to the device's own end.
  EXPECT_EQ(sent_.size(), before);
  EXPECT_FALSE(service_->connectedPeer().value());
  EXPECT_FALSE(service_->peerState().value());
  EXPECT_FALSE(service_->peerSession());
  queue_.runUntilIdle();
  EXPECT_TRUE(nothingHeldSoon());
}

// Nothing changes on the screen between sessions, and the phone never asks for a key frame and
// shows a picture only once a few more have come (a decoder on several threads): each session
// still begins with the picture of the screen.
TEST_F(HostServiceTest, EverySessionOnAStillScreenShowsThePictureToAPhoneThatNeverAsks) {
  p_.asksForKeyFrames = false;
  p_.picturesHeldBack = 3;
  for (const auto* id : {"S1", "S2", "S3"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(connect(p_, id));
    // Pictures go out at the frame rate, on the queue's time.
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
      queue_.advance(std::chrono::milliseconds(1000 / HostService::kInitialFrameRate));
      shown = waitFor([&] { return p_.track->framesDecoded() >= 1; }, 50ms);
    }
    EXPECT_TRUE(shown);
    // The phone did not ask.
    queue_.advance(1s);
    ASSERT_TRUE(waitFor([&] { return service_->peerSession()->lastSenderStats().has_value(); }));
    EXPECT_EQ(service_->peerSession()->lastSenderStats()->keyFrameRequests, 0u);
    service_->endSession(EndReason::userEnded);
  }
}

TEST_F(HostServiceTest, AReplacedSessionIsEndedBeforeTheNewOneIsAccepted) {
  struct Case {
    const char* name;
    bool sameDevice;
  };
  for (const auto& c : {Case{"same device", true}, Case{"other device", false}}) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    request(p_, "S1");
    ASSERT_TRUE(waitFor([&] { return service_->peerSession() != nullptr; }));
    auto& next = c.sameDevice ? p_ : q_;
    request(next, "S2");
    const std::vector<std::pair<std::string, PeerMessage>> expected = {
        {"P", PeerMessage::ConnectAccepted{"S1", false}},
        {"P", PeerMessage::SessionEnd{"S1", EndReason::replaced}},
        {next.peer.deviceId, PeerMessage::ConnectAccepted{"S2", false}},
    };
    EXPECT_EQ(sessionMessages(), expected);
    EXPECT_EQ(service_->connectedPeer().value(), next.peer);
    EXPECT_EQ(service_->peerState().value(), PeerState::connecting);
    service_->endSession(std::nullopt);
  }
}

TEST_F(HostServiceTest, ARepeatedConnectRequestIsAnsweredAgainOnlyBeforeTheConnectionIsUp) {
  makePhone(p_, "S1");
  request(p_, "S1");
  request(p_, "S1");
  EXPECT_EQ(sentTo("P").size(), 2u);
  EXPECT_EQ(sentTo("P").back().second, PeerMessage(PeerMessage::ConnectAccepted{"S1", false}));
  // From another device the same id is not its session.
  request(q_, "S1");
  EXPECT_TRUE(sentTo("Q").empty());

  p_.rtc->start();
  ASSERT_TRUE(waitFor([&] { return service_->peerState().value() == PeerState::connected; }));
  const auto before = sessionMessages().size();
  request(p_, "S1");
  EXPECT_EQ(sessionMessages().size(), before);
  EXPECT_EQ(service_->peerState().value(), PeerState::connected);
}

TEST_F(HostServiceTest, AnEarlyOfferAndCandidatesAreAppliedOnceThePeerSessionExists) {
  makePhone(p_, "S1");
  p_.forward = false;
  p_.rtc->start();
  ASSERT_TRUE(waitFor([&] { return !p_.offers.empty() && !p_.candidates.empty(); }));
  p_.forward = true;

  // Nothing runs in between: all of it arrives before the ICE servers are in.
  request(p_, "S1");
  // An earlier pending offer is replaced by a later one.
  service_->handle(PeerMessage::SdpOffer{"S1", "v=0 not an offer"}, p_.peer);
  service_->handle(PeerMessage::SdpOffer{"S1", p_.offers.front()}, p_.peer);
  for (const auto& c : p_.candidates) service_->handle(PeerMessage::IceCandidate{"S1", c}, p_.peer);
  EXPECT_FALSE(service_->peerSession());

  ASSERT_TRUE(waitFor(
      [&] { return service_->peerState().value() == PeerState::connected && p_.hellos() >= 1; }));
  EXPECT_TRUE(service_->peerSession()->hasRemoteDescription());
}

// An offer whose H.264 cannot carry a screen (mode 0 only) is not answered: the session ends
// with error at once instead of connecting without video.
TEST_F(HostServiceTest, AnOfferWithoutPacketizationModeOneEndsTheSessionWithError) {
  makePhone(p_, "S1");
  p_.forward = false;
  request(p_, "S1");
  p_.rtc->start();
  ASSERT_TRUE(waitFor([&] { return !p_.offers.empty() && service_->peerSession(); }));
  std::string offer = p_.offers.front();
  for (std::string::size_type at; (at = offer.find("packetization-mode=1")) != std::string::npos;) {
    offer.replace(at, 20, "packetization-mode=0");
  }
  service_->handle(PeerMessage::SdpOffer{"S1", offer}, p_.peer);
  ASSERT_TRUE(waitFor([&] { return !service_->connectedPeer().value(); }));
  EXPECT_EQ(sessionMessages().back().second,
            PeerMessage(PeerMessage::SessionEnd{"S1", EndReason::error}));
  for (const auto& [to, message] : sent_) EXPECT_FALSE(message.as<PeerMessage::SdpAnswer>());
}

TEST_F(HostServiceTest, MessagesForAnotherSessionOrDeviceAreIgnored) {
  request(p_, "S1");
  ASSERT_TRUE(waitFor([&] { return service_->peerSession() != nullptr; }));
  service_->handle(PeerMessage::SdpOffer{"S1", "v=0"}, q_.peer);
  service_->handle(PeerMessage::SdpOffer{"S2", "v=0"}, p_.peer);
  service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, q_.peer);
  service_->handle(PeerMessage::SdpAnswer{"S1", "v=0"}, p_.peer);
  settle();
  EXPECT_FALSE(service_->peerSession()->hasRemoteDescription());
  EXPECT_EQ(service_->connectedPeer().value(), p_.peer);
  EXPECT_EQ(sessionMessages().size(), 1u);
}

TEST_F(HostServiceTest, ClosingTheControlChannelReleasesInputAndReopeningItSaysHelloAgain) {
  ASSERT_TRUE(connect(p_, "S1"));
  holdKeyAndButton(p_);
  auto rtc = service_->peerSession();
  rtc->onControlState(false);
  queue_.runUntilIdle();
  EXPECT_TRUE(nothingHeldSoon());
  EXPECT_EQ(service_->connectedPeer().value(), p_.peer);

  rtc->onControlState(true);
  ASSERT_TRUE(waitFor([&] { return p_.hellos() == 2; }));
  // An opening reported twice is one opening.
  rtc->onControlState(true);
  settle();
  EXPECT_EQ(p_.hellos(), 2u);
}

TEST_F(HostServiceTest, ADisconnectedSessionGetsTwentyFiveSecondsToRecover) {
  struct Case {
    const char* name;
    std::optional<PeerState> within;  // reported 24 s after the drop
    bool ends;
  };
  const Case cases[] = {
      {"nothing comes back", std::nullopt, true},
      {"connected again", PeerState::connected, false},
      {"relayed", PeerState::relayed, false},
      // Connecting again is not connected: the grace runs on.
      {"connecting again", PeerState::connecting, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    ASSERT_TRUE(connect(p_, "S1"));
    holdKeyAndButton(p_);
    auto rtc = service_->peerSession();
    rtc->onState(PeerState::disconnected);
    EXPECT_EQ(service_->peerState().value(), PeerState::disconnected);
    queue_.runUntilIdle();
    EXPECT_TRUE(nothingHeldSoon());

    queue_.advance(24s);
    EXPECT_TRUE(service_->connectedPeer().value());
    if (c.within) rtc->onState(*c.within);
    queue_.advance(1s);
    queue_.advance(60s);
    if (c.ends) {
      EXPECT_FALSE(service_->connectedPeer().value());
      EXPECT_EQ(sessionMessages().back().second,
                PeerMessage(PeerMessage::SessionEnd{"S1", EndReason::error}));
    } else {
      EXPECT_EQ(service_->peerState().value(), c.within);
      service_->endSession(EndReason::userEnded);
    }
  }
}

TEST_F(HostServiceTest, NoConnectionWithinThirtySecondsEndsTheSessionWithError) {
  request(p_, "S1");
  ASSERT_TRUE(waitFor([&] { return service_->peerSession() != nullptr; }));
  queue_.advance(29s);
  EXPECT_EQ(service_->peerState().value(), PeerState::connecting);
  queue_.advance(1s);
  EXPECT_FALSE(service_->peerState().value());
  EXPECT_EQ(sessionMessages().back(), (std::pair<std::string, PeerMessage>{
                                          "P", PeerMessage::SessionEnd{"S1", EndReason::error}}));

  // A connection that comes up in time cancels the timeout.
  ASSERT_TRUE(connect(p_, "S2"));
  queue_.advance(120s);
  EXPECT_EQ(service_->peerState().value(), PeerState::connected);
}

TEST_F(HostServiceTest, EndingWithoutASessionStillCancelsTheTimer) {
  request(p_, "S1");
  service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, p_.peer);
  service_->endSession(EndReason::userEnded);
  EXPECT_EQ(sessionMessages().size(), 1u);
  // A session with the same id again: the old timeout must not end it.
  request(p_, "S1");
  queue_.advance(29s);
  EXPECT_TRUE(service_->connectedPeer().value());
}

TEST_F(HostServiceTest, SelectDisplayCapturesTheWantedDisplayElseTheMainOneAndSaysWhich) {
  ScopedMonitor second(x_.get(), "OMBREL-HOST-TEST", 1024, 0, 320, 240, false);
  ASSERT_TRUE(connect(p_, "S1"));
  const auto displays = service_->displays();
  ASSERT_GE(displays.size(), 2u);
  const auto mainId = X11DisplayCapture().mainDisplayId();
  std::uint32_t secondId = 0;
  for (const auto& d : displays) {
    if (d.name == "OMBREL-HOST-TEST") secondId = d.id;
  }
  ASSERT_NE(secondId, 0u);

  struct Case {
    const char* name;
    std::uint32_t wanted;
    std::uint32_t shown;
  };
  const Case cases[] = {
      {"listed", secondId, secondId},
      {"not listed", 0x7654321u, mainId},
      {"main", mainId, mainId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = p_.eventsOf(1).size();
    sendInput(p_, RemoteInput::SelectDisplay{c.wanted});
    ASSERT_TRUE(waitFor([&] { return p_.eventsOf(1).size() == before + 1; }));
    EXPECT_EQ(p_.eventsOf(1).back(), HostEvent(HostEvent::DisplayChanged{c.shown}));
    EXPECT_EQ(service_->capturer()->displayID(), c.shown);
    EXPECT_TRUE(service_->capturer()->running());
  }
}

// The permissions are read for every message, and a burst of ICE candidates is many messages:
// they are asked on one connection that stays, not on new ones.
TEST_F(HostServiceTest, PermissionsAreReadOnOneConnectionForEveryMessage) {
  HostServiceOptions options;
  options.iceLoopbackOnly = true;
  auto service =
      HostService::create(queue_, *api_, *lock_, DisplayLayers::make(queue_), std::move(options));
  std::vector<PeerMessage> sent;
  service->send = [&](const std::string&, const PeerMessage& message) { sent.push_back(message); };
  const auto before = xConnectionsOpened.load();
  for (int i = 0; i < 20; ++i) {
    service->handle(
        PeerMessage::IceCandidate{"S9", {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0", 0}},
        p_.peer);
  }
  EXPECT_LE(xConnectionsOpened.load() - before, 1);
  // And they are the display's answers: a request is accepted.
  service->handle(PeerMessage::ConnectRequest{"S9", SessionMode::screen}, p_.peer);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), PeerMessage(PeerMessage::ConnectAccepted{"S9", false}));
  service->endSession(std::nullopt);
}

TEST(HostServiceDisplays, ChoosesTheWantedElseTheMainElseTheFirstElseTheMain) {
  const std::vector<DisplayInfo> both = {{5, "A", 10, 10}, {7, "B", 10, 10}};
  const std::vector<DisplayInfo> onlyB = {{7, "B", 10, 10}};
  struct Case {
    std::uint32_t wanted;
    std::vector<DisplayInfo> displays;
    std::uint32_t main;
    std::uint32_t chosen;
  };
  const Case cases[] = {
      {7, both, 5, 7},
      {9, both, 5, 5},
      {9, onlyB, 5, 7},
      {9, {}, 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostService::chooseDisplay(c.wanted, c.displays, c.main), c.chosen) << c.wanted;
  }
}

TEST_F(HostServiceTest, SetFrameRateSnapsAndRestartsTheCaptureOnTheSameDisplay) {
  ASSERT_TRUE(connect(p_, "S1"));
  struct Case {
    std::int64_t requested;
    std::int64_t rate;
  };
  for (const auto& c : {Case{45, 30}, Case{46, 60}, Case{1, 15}}) {
    SCOPED_TRACE(c.requested);
    auto capturer = service_->capturer();
    const auto display = capturer->displayID();
    const auto generation = capturer->generation();
    sendInput(p_, RemoteInput::SetFrameRate{c.requested});
    ASSERT_TRUE(waitFor([&] {
      return capturer->generation() > generation && capturer->running() &&
             capturer->frameRate() == c.rate;
    }));
    EXPECT_EQ(service_->frameRate(), c.rate);
    EXPECT_EQ(service_->peerSession()->frameRate(), c.rate);
    EXPECT_EQ(capturer->displayID(), display);
  }
  settle();
  // No host event for a rate change: the hello is all the phone heard.
  EXPECT_EQ(p_.events.size(), 1u);
}

TEST_F(HostServiceTest, LockChangesReachThePhoneOnlyDuringASession) {
  lockSignals_->lock();
  lockSignals_->unlock();
  EXPECT_TRUE(sent_.empty());

  lockSignals_->lock();
  ASSERT_TRUE(connect(p_, "S1"));
  EXPECT_EQ(sessionMessages().front().second,
            PeerMessage(PeerMessage::ConnectAccepted{"S1", true}));
  EXPECT_TRUE(p_.events.front().as<HostEvent::Hello>()->locked);

  lockSignals_->lock();  // the same value again is no change
  lockSignals_->unlock();
  lockSignals_->lock();
  ASSERT_TRUE(waitFor([&] { return p_.eventsOf(2).size() == 2; }));
  settle();
  EXPECT_EQ(p_.eventsOf(2),
            (std::vector<HostEvent>{HostEvent::Locked{false}, HostEvent::Locked{true}}));
}

TEST_F(HostServiceTest, MissingPermissionsDenyNewRequestsWhileARunningSessionGoesOn) {
  struct Case {
    const char* name;
    bool capture;
    bool input;
    bool inputAsked;
  };
  const Case cases[] = {
      {"no input", true, false, true},
      {"no capture: input is not asked", false, true, false},
  };
  ASSERT_TRUE(connect(p_, "S1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captureGranted_ = c.capture;
    inputGranted_ = c.input;
    const auto inputBefore = inputAsked_;
    const auto captureBefore = captureAsked_;
    request(q_, "S2");
    EXPECT_EQ(sentTo("Q").back().second,
              PeerMessage(PeerMessage::ConnectDenied{"S2", DenyReason::permissionsMissing}));
    EXPECT_EQ(captureAsked_, captureBefore + 1);
    EXPECT_EQ(inputAsked_ > inputBefore, c.inputAsked);
    EXPECT_EQ(service_->connectedPeer().value(), p_.peer);
    EXPECT_EQ(service_->peerState().value(), PeerState::connected);
  }
  // Read afresh: granted again, the next request is accepted.
  captureGranted_ = inputGranted_ = true;
  request(q_, "S3");
  EXPECT_EQ(service_->connectedPeer().value(), q_.peer);
}

TEST_F(HostServiceTest, InputThatDoesNotDecodeIsDroppedAndTheSessionGoesOn) {
  ASSERT_TRUE(connect(p_, "S1"));
  const std::vector<std::string> junk = {"{", "null", R"({"hello":{}})", R"({"key":{"code":-1}})",
                                         R"({"moveTo":{"x":"far"}})"};
  for (const auto& text : junk) {
    p_.rtc->sendControl(bytes(toBytes(text)));
    p_.rtc->sendPointer(bytes(toBytes(text)));
  }
  // Larger than the phone's channel takes in one message: handed over as the channel would.
  service_->peerSession()->onControl(bytes(toBytes(std::string(1 << 20, '['))));
  holdKeyAndButton(p_);
  EXPECT_EQ(service_->peerState().value(), PeerState::connected);
}

TEST_F(HostServiceTest, EveryWayASessionEndsLeavesNothingHeld) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the device ends it",
       [this] {
         service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, p_.peer);
       }},
      {"the user ends it", [this] { service_->endSession(EndReason::userEnded); }},
      {"a flood, then the device ends it",
       [this] {
         for (int i = 0; i < 500; ++i) {
           sendInput(p_, RemoteInput::Key{static_cast<std::uint16_t>(i % 50), i % 3 != 0});
           p_.rtc->sendPointer(bytes(ChannelCoding::encode(
               RemoteInput::Button{i % 2 ? MouseButton::left : MouseButton::right, true})));
         }
         service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, p_.peer);
       }},
      {"another device replaces it", [this] { request(q_, "S2"); }},
      {"the connection fails", [this] { service_->peerSession()->onState(PeerState::failed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connect(p_, "S1"));
    holdKeyAndButton(p_);
    c.end();
    drainInjector();
    EXPECT_TRUE(nothingHeldSoon());
    EXPECT_TRUE(service_->injector().planner().held().isEmpty());
    EXPECT_NE(service_->connectedPeer().value(), std::optional<PairedPeer>(p_.peer));
    service_->endSession(std::nullopt);
  }
}

// A long text is typed in parts on later turns. Whatever takes control away from the phone
// stops it there: not one more key reaches the desktop.
TEST_F(HostServiceTest, NoKeyReachesTheDisplayOnceControlEndsMidText) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"the user pauses", [this] { service_->endSession(EndReason::userEnded); }},
      {"the host signs out", [this] { service_->endSession(EndReason::hostQuit); }},
      {"the device ends it",
       [this] {
         service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, p_.peer);
       }},
      {"another device replaces it", [this] { request(q_, "S2"); }},
      {"the phone goes away mid-text",
       [this] {
         service_->peerSession()->onState(PeerState::disconnected);
         queue_.advance(25s);
       }},
      {"the connection drops for a moment",
       [this] { service_->peerSession()->onState(PeerState::disconnected); }},
      {"the control channel closes", [this] { service_->peerSession()->onControlState(false); }},
  };
  testing::X11RecordingWindow window;
  ASSERT_TRUE(window.isOpen());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connect(p_, "S1"));
    window.clear();
    service_->peerSession()->onControl(
        bytes(ChannelCoding::encode(RemoteInput::Text{std::string(64 * 1024, 'b')})));
    ASSERT_TRUE(service_->injector().isPosting());
    c.end();
    // The part typed before the end was synced with the server before its rest was put off.
    const auto typedBefore = window.sync(nullptr).size();
    EXPECT_FALSE(window.typedText().empty());

    drainInjector();
    settle();
    window.sync(nullptr);
    const auto& events = window.events();
    const auto pressesAfter = std::count_if(
        events.begin() + static_cast<std::ptrdiff_t>(typedBefore), events.end(),
        [](const auto& e) { return e.kind == testing::X11RecordingWindow::Kind::keyPress; });
    EXPECT_EQ(pressesAfter, 0);
    service_->endSession(std::nullopt);
  }
}

TEST_F(HostServiceTest, EventsOfASessionThatIsNoLongerCurrentAreIgnored) {
  ASSERT_TRUE(connect(p_, "S1"));
  auto old = service_->peerSession();
  auto oldCapturer = service_->capturer();
  service_->handle(PeerMessage::SessionEnd{"S1", EndReason::userEnded}, p_.peer);
  // The same id again, from the same device: a new session.
  request(p_, "S1");
  ASSERT_TRUE(waitFor([&] { return service_->peerSession() != nullptr; }));
  const auto messages = sent_.size();

  old->onState(PeerState::failed);
  old->onState(PeerState::connected);
  old->onControlState(true);
  old->onControl(bytes(ChannelCoding::encode(RemoteInput::Key{kMacKeyA, true})));
  if (oldCapturer->onError) oldCapturer->onError(CaptureError{"X11", 1, "gone"});
  queue_.advance(29s);
  settle();
  EXPECT_EQ(service_->peerState().value(), PeerState::connecting);
  EXPECT_FALSE(keyHeld(XK_a));
  EXPECT_EQ(sent_.size(), messages);
  // The new session's own timeout still holds.
  queue_.advance(1s);
  EXPECT_FALSE(service_->connectedPeer().value());
}

TEST_F(HostServiceTest, ACaptureThatFailsEndsTheSessionWithErrorAndStopsIt) {
  std::optional<ScopedMonitor> monitor;
  monitor.emplace(x_.get(), "OMBREL-HOST-GONE", 1024, 0, 320, 240, false);
  ASSERT_TRUE(connect(p_, "S1"));
  std::uint32_t id = 0;
  for (const auto& d : service_->displays()) {
    if (d.name == "OMBREL-HOST-GONE") id = d.id;
  }
  sendInput(p_, RemoteInput::SelectDisplay{id});
  ASSERT_TRUE(waitFor([&] { return p_.eventsOf(1).size() == 1; }));
  ASSERT_EQ(service_->capturer()->displayID(), id);
  auto rtc = service_->peerSession();

  monitor.reset();
  ASSERT_TRUE(waitFor([&] { return !service_->connectedPeer().value(); }));
  EXPECT_EQ(sessionMessages().back().second,
            PeerMessage(PeerMessage::SessionEnd{"S1", EndReason::error}));
  EXPECT_EQ(rtc->pipeline(), nullptr);
  EXPECT_TRUE(eventually(capturersGone));
}

TEST_F(HostServiceTest, AHundredSessionsInARowLeaveNoPipelineThreadOrDescriptorBehind) {
  // One full session first, so that what lives once per process (GStreamer's and libnice's
  // threads, the network thread) is there before counting.
  ASSERT_TRUE(connect(p_, "W"));
  service_->endSession(EndReason::userEnded);
  ASSERT_TRUE(eventually(capturersGone));
  settle();
  const int fdsBefore = openDescriptors();
  const int threadsBefore = threads();

  std::vector<std::weak_ptr<PeerSession>> sessions;
  std::vector<std::weak_ptr<ScreenCapturer>> capturers;
  std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> pipelines;
  for (int i = 0; i < 100; ++i) {
    const auto id = "R" + std::to_string(i);
    request(i % 2 ? q_ : p_, id);
    ASSERT_TRUE(waitFor([&] { return service_->capturer() && service_->capturer()->running(); }))
        << id;
    sessions.push_back(service_->peerSession());
    capturers.push_back(service_->capturer());
    pipelines.emplace_back(new GWeakRef, [](GWeakRef* ref) {
      g_weak_ref_clear(ref);
      delete ref;
    });
    g_weak_ref_init(pipelines.back().get(), service_->peerSession()->pipeline());
    // A third end by the user, the rest by the next request.
    if (i % 3 == 0) service_->endSession(EndReason::userEnded);
  }
  service_->endSession(EndReason::hostQuit);
  ASSERT_TRUE(eventually(capturersGone));
  settle();
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_TRUE(sessions[i].expired()) << i;
    EXPECT_TRUE(capturers[i].expired()) << i;
    auto* pipeline = g_weak_ref_get(pipelines[i].get());
    EXPECT_EQ(pipeline, nullptr) << i;
    if (pipeline) g_object_unref(pipeline);
  }
  // GStreamer's thread pools keep a few idle threads for a while; a leak per session would be
  // a hundred.
  EXPECT_LE(openDescriptors(), fdsBefore + 8);
  EXPECT_LE(threads(), threadsBefore + 8);
}

TEST(LoopbackIceServers, KeepsOnlyServersOnALoopbackAddress) {
  using LoopbackIceServers::filter;
  using LoopbackIceServers::host;
  struct HostCase {
    const char* url;
    std::optional<std::string> host;
  };
  const HostCase hosts[] = {
      {"stun:127.0.0.1:3478", "127.0.0.1"},
      {"turn:[::1]:3478?transport=udp", "::1"},
      {"turns://user:pass@127.0.0.2", "127.0.0.2"},
      {"stun:stun.ombrel.app:3478", "stun.ombrel.app"},
      {"stun:", std::nullopt},
      {"nonsense", std::nullopt},
  };
  for (const auto& c : hosts) EXPECT_EQ(host(c.url), c.host) << c.url;

  EXPECT_TRUE(filter(IceServer::fallback()).empty());
  const std::vector<IceServer> mixed = {
      {{"stun:203.0.113.1:3478", "stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
      {{"turn:turn.example:3478"}, "u", "c"},
      {{"turn:[::1]:3478"}, "u", "c"},
  };
  const std::vector<IceServer> kept = {
      {{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
      {{"turn:[::1]:3478"}, "u", "c"},
  };
  EXPECT_EQ(filter(mixed), kept);
}

}  // namespace
}  // namespace ombrel
