// `ombrel-tool stream --loopback` as a separate process, negotiated over its JSON lines by an
// offerer session here: it answers, trickles candidates, streams the display at its size, and
// shrugs off lines it cannot use.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "TovrandKit/Protocol/IceCandidateInfo.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Peer/IceCandidateLine.h"
#include "TovrandRTC/Peer/PeerSession.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"

extern char** environ;

namespace ombrel {
namespace {

using namespace std::chrono_literals;

class StreamToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (DISPLAY)";
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {OMBREL_TOOL_PATH, "stream", "--loopback", "--fps", "15", nullptr};
    ASSERT_EQ(
        posix_spawn(&pid_, OMBREL_TOOL_PATH, &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    reader_ = std::thread([this] { readLines(); });
  }

  void TearDown() override {
    offerer_.reset();
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      int status = 0;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "ombrel-tool stream did not end with its input";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (output_ >= 0) close(output_);
  }

  void sendLine(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  void readLines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      auto n = read(output_, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        queue_.post([this, line] {
          lines_.push_back(line);
          handleLine(line);
        });
      }
    }
  }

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

  ManualMainQueue queue_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::thread reader_;
  std::vector<std::string> lines_;
  int answers_ = 0;
  int candidates_ = 0;
  std::shared_ptr<PeerSession> offerer_;
};

TEST_F(StreamToolTest, AnswersAnOfferAndStreamsTheDisplay) {
  // Lines it cannot use come first; it must carry on.
  sendLine("not json");
  sendLine(R"({"sdpOffer":{}})");
  sendLine(R"({"iceCandidate":{"candidate":{"sdp":5}}})");
  sendLine(R"({"somethingElse":{}})");

  offerer_ = PeerSession::create(queue_, PeerRole::offerer, {}, PeerSession::sharedFactory(),
                                 {.loopbackOnly = true});
  offerer_->onLocalSDP = [this](const std::string& sdp) {
    sendLine(JsonCoding::dump(Json{{"sdpOffer", {{"sdp", sdp}}}}));
  };
  offerer_->onLocalCandidate = [this](const IceCandidateInfo& c) {
    sendLine(JsonCoding::dump(Json{{"iceCandidate", {{"candidate", c.toJson()}}}}));
  };
  std::atomic<int> width{0}, height{0};
  std::shared_ptr<RemoteVideoTrack> track;
  offerer_->onRemoteVideo = [&](std::shared_ptr<RemoteVideoTrack> t) {
    track = t;
    t->setFrameHandler([&](const DecodedFrame& frame) {
      width = frame.width;
      height = frame.height;
      queue_.post([] {});
    });
  };
  bool controlOpen = false;
  offerer_->onControlState = [&](bool open) { controlOpen = open; };
  offerer_->start();

  ASSERT_TRUE(queue_.waitUntil(
      [&] { return offerer_->state() == PeerState::connected && controlOpen; }, 20s));
  ASSERT_TRUE(queue_.waitUntil([&] { return track && track->framesDecoded() > 0; }, 20s));
  EXPECT_EQ(answers_, 1);
  EXPECT_GT(candidates_, 0);
  // The main display of the test server is its whole screen.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_TRUE(x);
  EXPECT_EQ(width.load(), DisplayWidth(x, DefaultScreen(x)));
  EXPECT_EQ(height.load(), DisplayHeight(x, DefaultScreen(x)));
  XCloseDisplay(x);
  // A frame rate change from the phone is taken without renegotiation.
  offerer_->sendControl(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(R"({"setFrameRate":{"_0":60}})"), 26));
  queue_.waitUntil([] { return false; }, 500ms);
  EXPECT_EQ(offerer_->state(), PeerState::connected);
  EXPECT_EQ(answers_, 1);
}

}  // namespace
}  // namespace ombrel
