#include "TovrandRTC/Peer/PeerSession.h"

#include <gtest/gtest.h>

#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"
#include "TovrandRTC/Video/VideoSource.h"

namespace ombrel {
namespace {

TEST(PeerSessionSmoke, Connects) {
  ManualMainQueue queue;
  auto factory = PeerSession::sharedFactory();
  ASSERT_TRUE(factory->usable());
  PeerOptions loopback{.loopbackOnly = true};
  auto offerer = PeerSession::create(queue, PeerRole::offerer, {}, factory, loopback);
  auto answerer = PeerSession::create(queue, PeerRole::answerer, {}, factory, loopback);
  auto source = factory->makeScreenVideoSource();
  answerer->attachVideo(source, 30);
  std::vector<PeerState> offStates, ansStates;
  offerer->onState = [&](PeerState s) {
    offStates.push_back(s);
    std::printf(
        "%ld off %s\n",
        (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000),
        toString(s));
  };
  answerer->onState = [&](PeerState s) {
    ansStates.push_back(s);
    std::printf(
        "%ld ans %s\n",
        (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000),
        toString(s));
  };
  offerer->onLocalSDP = [&](const std::string& sdp) { answerer->handleRemoteSDP(sdp); };
  answerer->onLocalSDP = [&](const std::string& sdp) {
    std::printf("ANSWER\n%s\n", sdp.c_str());
    offerer->handleRemoteSDP(sdp);
  };
  offerer->onLocalCandidate = [&](const IceCandidateInfo& c) { answerer->addCandidate(c); };
  answerer->onLocalCandidate = [&](const IceCandidateInfo& c) { offerer->addCandidate(c); };
  bool controlOpen = false;
  answerer->onControlState = [&](bool open) {
    controlOpen = open;
    std::printf(
        "%ld ctl %d\n",
        (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000),
        open);
  };
  std::shared_ptr<RemoteVideoTrack> track;
  offerer->onRemoteVideo = [&](std::shared_ptr<RemoteVideoTrack> t) {
    track = t;
    t->setFrameHandler([&](const DecodedFrame&) { queue.post([] {}); });
  };
  std::vector<std::uint8_t> pixels(640 * 480 * 4, 0x80);
  source->pushFrame({pixels.data(), 640 * 4, 640, 480, 0});
  offerer->start();
  ASSERT_TRUE(
      queue.waitUntil([&] { return answerer->state() == PeerState::connected && controlOpen; },
                      std::chrono::seconds(15)));
  std::printf(
      "%ld wait video\n",
      (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000));
  ASSERT_TRUE(track);
  ASSERT_TRUE(
      queue.waitUntil([&] { return track->framesDecoded() > 0; }, std::chrono::seconds(10)));
  std::printf(
      "%ld got video\n",
      (long)(std::chrono::steady_clock::now().time_since_epoch().count() / 1000000 % 100000));
  offerer->close();
  answerer->close();
}

}  // namespace
}  // namespace ombrel
