// `ombrel-tool stream --loopback` as a separate process, negotiated over its JSON lines by an
// offerer session here: it answers, trickles candidates, streams the display at its size, and
// shrugs off lines it cannot use.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "ChildProcess.h"
#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "TovrandRTC/Peer/IceCandidateLine.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// The tool runs as a child process and the offering peer lives in the test. Lines from the tool
// are handled as tasks on queue_, so nothing is negotiated unless the test is inside a
// waitUntil(). Call launch() before connect(), whose callbacks write to the process.
class StreamToolTest : public ::testing::Test {
 protected:
  void SetUp() override { OMBREL_NEEDS_DISPLAY(); }

  void launch(bool inject) {
    std::vector<std::string> arguments{"stream", "--loopback", "--fps", "15"};
    if (inject) arguments.emplace_back("--inject");
    // The line callback only posts, which keeps the counters and the offerer on the queue instead
    // of on whatever thread reads the output. Stopping can be an immediate kill because TearDown()
    // has already allowed time for an orderly end.
    process_ = std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
        .program = OMBREL_TOOL_PATH,
        .arguments = std::move(arguments),
        .onLine =
            [this](const std::string& line) {
              queue_.post([this, line] {
                lines_.push_back(line);
                handleLine(line);
              });
            },
        .stopSignal = SIGKILL,
        .stopGrace = 0s,
    });
  }

  void TearDown() override {
    // The offerer goes first, so its callbacks cannot write to an input that is being closed.
    // There is no process when a test ends before launch().
    offerer_.reset();
    if (!process_) return;
    process_->closeInput();
    if (!process_->waitForExit(10s))
      ADD_FAILURE() << "ombrel-tool stream did not end with its input";
    process_.reset();
  }

  // A failed assertion here returns from this helper only; the calling test carries on with the
  // failure recorded.
  void sendLine(const std::string& line) { ASSERT_TRUE(process_->write(line + "\n")); }

  // Accepts just two kinds of line, an answer or a candidate, and fails the test on anything else,
  // including complaints about bad input. Lines may arrive before connect() has made an offerer,
  // hence the null checks.
  void handleLine(const std::string& line) {
    auto json = JsonCoding::parse(line);
    ASSERT_TRUE(json) << line;
    if (const auto* answer = JsonCoding::optionalMember(*json, "sdpAnswer")) {
      auto sdp = JsonCoding::string(*answer, "sdp");
      ASSERT_TRUE(sdp);
      ++answers_;
      if (offerer_) offerer_->handleRemoteSDP(*sdp);
    } else if (const auto* ice = JsonCoding::optionalMember(*json, "iceCandidate")) {
      const auto* c = JsonCoding::optionalMember(*ice, "candidate");
      ASSERT_TRUE(c);
      auto info = IceCandidateInfo::fromJson(*c);
      ASSERT_TRUE(info);
      auto parsed = IceCandidateLine::parse(info->sdp);
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(IceCandidateLine::isLoopbackAddress(parsed->address)) << info->sdp;
      ++candidates_;
      if (offerer_) offerer_->addCandidate(*info);
    } else {
      ADD_FAILURE() << "unexpected line " << line;
    }
  }

  bool connect() {
    offerer_ = PeerSession::create(queue_, PeerRole::offerer, {}, PeerSession::sharedFactory(),
                                   {.loopbackOnly = true});
    // The callbacks are set before start(), so the first offer and candidates have somewhere to
    // go.
    offerer_->onLocalSDP = [this](const std::string& sdp) {
      sendLine(JsonCoding::dump(Json{{"sdpOffer", {{"sdp", sdp}}}}));
    };
    offerer_->onLocalCandidate = [this](const IceCandidateInfo& c) {
      sendLine(JsonCoding::dump(Json{{"iceCandidate", {{"candidate", c.toJson()}}}}));
    };
    offerer_->onRemoteVideo = [this](std::shared_ptr<RemoteVideoTrack> t) {
      track_ = t;
      t->setFrameHandler([this](const DecodedFrame& frame) {
        width_ = frame.width;
        height_ = frame.height;
        // The empty task does no work itself; it gives a waiting queue a reason to look at its
        // condition again after a frame.
        queue_.post([] {});
      });
    };
    offerer_->onControlState = [this](bool open) { controlOpen_ = open; };
    offerer_->start();
    // A connected peer alone is not enough, since the tests go on to use sendControl(), which
    // needs the open channel.
    return queue_.waitUntil(
        [&] { return offerer_->state() == PeerState::connected && controlOpen_; }, 20s);
  }

  void sendControl(const std::string& text) {
    offerer_->sendControl(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Declared first and so destroyed last, after the process and the offerer that were given it.
  ManualMainQueue queue_;
  std::shared_ptr<RemoteVideoTrack> track_;
  // Atomic because the frame handler writes the size directly instead of through the queue.
  std::atomic<int> width_{0};
  std::atomic<int> height_{0};
  bool controlOpen_ = false;
  std::unique_ptr<test::ChildProcess> process_;
  std::vector<std::string> lines_;
  int answers_ = 0;
  int candidates_ = 0;
  std::shared_ptr<PeerSession> offerer_;
};

TEST_F(StreamToolTest, AnswersAnOfferAndStreamsTheDisplay) {
  launch(false);
  // Lines it cannot use come first; it must carry on.
  sendLine("not json");
  // These three are valid JSON but fail later: an offer without its text, a candidate whose text
  // is a number, and an unknown member.
  sendLine(R"({"sdpOffer":{}})");
  sendLine(R"({"iceCandidate":{"candidate":{"sdp":5}}})");
  sendLine(R"({"somethingElse":{}})");
  ASSERT_TRUE(connect());
  ASSERT_TRUE(queue_.waitUntil([&] { return track_ && track_->framesDecoded() > 0; }, 20s));
  // Exactly one, although two offers were sent: the empty one got no answer.
  EXPECT_EQ(answers_, 1);
  EXPECT_GT(candidates_, 0);
  // The main display of the test server is its whole screen.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  EXPECT_EQ(width_.load(), DisplayWidth(x, DefaultScreen(x)));
  EXPECT_EQ(height_.load(), DisplayHeight(x, DefaultScreen(x)));
  XCloseDisplay(x);
  // A frame rate change from the phone is taken without renegotiation.
  sendControl(R"({"setFrameRate":{"_0":60}})");
  // The condition never holds, so this runs the queue for the full 500 ms. A renegotiation in that
  // time would raise the answer count checked below.
  queue_.waitUntil([] { return false; }, 500ms);
  EXPECT_EQ(offerer_->state(), PeerState::connected);
  EXPECT_EQ(answers_, 1);
}

TEST_F(StreamToolTest, InjectsTheChannelsInputIntoTheDisplay) {
  launch(true);
  ASSERT_TRUE(connect());
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  const int width = DisplayWidth(x, DefaultScreen(x));
  const int height = DisplayHeight(x, DefaultScreen(x));
  // Positions are fractions of the display: on a 1280 by 720 screen this is (320, 360).
  sendControl(R"({"moveTo":{"x":0.25,"y":0.5}})");
  auto pointer = [x] {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    return std::pair{rootX, rootY};
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pointer() != std::pair{width / 4, height / 2} &&
         std::chrono::steady_clock::now() < deadline) {
    // Keeps the connection's tasks running between looks at the pointer, which another process
    // moves at a time the test cannot see.
    queue_.waitUntil([] { return false; }, 20ms);
  }
  // Reads the pointer once more, so a timeout shows up as a mismatch that prints the actual
  // position.
  EXPECT_EQ(pointer(), (std::pair{width / 4, height / 2}));
  XCloseDisplay(x);
}

}  // namespace
}  // namespace ombrel
