// Two real peer sessions, offerer and answerer, talking over loopback (ICE on 127.0.0.1 only).
// Signaling is carried by the test; everything webrtcbin reports arrives through the
// ManualMainQueue, which waitUntil pumps.
#include "TovrandRTC/Peer/PeerSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/rtp/rtp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandRTC/Gst/Boxed.h"
#include "TovrandRTC/Gst/GstRef.h"
#include "TovrandRTC/Peer/IceCandidateLine.h"
#include "TovrandRTC/Video/PlayoutDelayExtension.h"
#include "TovrandRTC/Video/RemoteVideoTrack.h"
#include "TovrandRTC/Video/VideoSource.h"

// Drives PeerSession end to end: a fixture builds an offerer and an answerer on one queue, hands
// each one's SDP and candidates to the other, and records what both report. Screen frames enter
// through a VideoSource attached to the answerer and come back decoded through the track that the
// offerer reports. A test sets its switches and limits, calls makePair, starts the offerer, and
// then waits on conditions while the queue is pumped. Values written by frame handlers and pad
// probes are atomic or sit behind a mutex, and an empty task posted to the queue makes a waiting
// test look at its condition again. Several tests also reach into the GStreamer pipeline to watch,
// count or drop what passes through an element.
extern char** environ;

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// An upper bound and not a delay: waits end as soon as their condition holds, so a generous value
// costs time only when a test is failing.
constexpr auto kConnectTimeout = 20s;

// Pushes frames of changing content into a source, as the capturer would, until destroyed.
class FramePusher {
 public:
  // The thread starts inside the initializer list and holds its own reference to the source. The
  // fps must be at least 1, since it divides the frame interval.
  FramePusher(std::shared_ptr<VideoSource> source, int width, int height, int fps)
      : thread_([this, source = std::move(source), width, height, fps] {
          std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
          std::uint8_t shade = 0;
          while (!stop_) {
            // The shade is one byte and wraps after 32 steps of 8, so each frame differs from the
            // one before it and counts as a change of the screen.
            std::fill(pixels.begin(), pixels.end(), shade += 8);
            source->pushFrame({pixels.data(), width * 4, width, height, 0, {}});
            // Integer milliseconds: 30 fps gives a sleep of 33 ms. The time spent filling and
            // pushing comes on top, so the real rate is a little below the one asked for.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
          }
        }) {}
  // The loop looks at the flag once per frame, so the join can take about one frame interval. As a
  // local of a test body, the pusher is gone before TearDown closes the sessions.
  ~FramePusher() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialised in declaration order, and the new
  // thread reads this flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps one session's reports in the order they came. The vectors need no lock because the
// handlers run as queue tasks on the thread that pumps it, or directly inside a call such as
// close.
struct Recorder {
  std::vector<PeerState> states;
  std::vector<std::string> sdps;
  std::vector<IceCandidateInfo> candidates;
  std::vector<std::string> control;
  std::vector<std::string> pointer;
  std::vector<bool> controlStates;

  // The handlers capture this recorder's address, so it must outlive the session's reports.
  // Assigning a fresh value to the recorder keeps that address and leaves the handlers usable.
  // SDPs and candidates are not recorded here but in makePair, which also forwards them.
  void observe(PeerSession& session) {
    session.onState = [this](PeerState s) { states.push_back(s); };
    session.onControl = [this](std::span<const std::uint8_t> b) {
      control.emplace_back(b.begin(), b.end());
    };
    session.onPointer = [this](std::span<const std::uint8_t> b) {
      pointer.emplace_back(b.begin(), b.end());
    };
    session.onControlState = [this](bool open) { controlStates.push_back(open); };
  }
  // The latest report decides, so a channel that opened and then closed counts as closed, and one
  // with no report yet as not open.
  [[nodiscard]] bool controlOpened() const {
    return !controlStates.empty() && controlStates.back();
  }
};

// A view without ownership: the string must outlive it. A literal passed here becomes a temporary
// string that lives until the whole enclosing call has returned, which covers a send written as
// one expression.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first element of a factory inside a session's pipeline.
gst::GstRef<GstElement> elementOf(const PeerSession& session, const char* factory) {
  // A session without a pipeline gives an empty reference, which callers check before they use it.
  if (!session.pipeline()) return {};
  GstIterator* elements =
      gst_bin_iterate_all_by_element_factory_name(GST_BIN(session.pipeline()), factory);
  GValue item = G_VALUE_INIT;
  gst::GstRef<GstElement> found;
  // Any result but OK, such as an exhausted iterator when no such element exists, leaves the
  // returned reference empty.
  if (gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
    // The GValue owns the reference it carries and gives it up when it is unset, so the result has
    // to take one of its own first.
    found = gst::GstRef<GstElement>::retain(GST_ELEMENT(g_value_get_object(&item)));
    g_value_unset(&item);
  }
  gst_iterator_free(elements);
  return found;
}

gst::GstRef<GstElement> webrtcbinOf(const PeerSession& session) {
  return elementOf(session, "webrtcbin");
}

// What libnice's agent under a session's webrtcbin says of UPnP; nullopt without an agent.
std::optional<bool> upnpOf(const PeerSession& session) {
  auto webrtc = webrtcbinOf(session);
  if (!webrtc) return std::nullopt;
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc.get(), "ice-agent", &ice, nullptr);
  // Reading an object property with g_object_get hands the caller a new reference. Adopting it
  // releases it on each way out, including the early returns.
  auto iceRef = gst::GstRef<GstWebRTCICE>::adopt(ice);
  // The null test comes first because the class lookup reads through the pointer. The property
  // lookup keeps g_object_get from being asked for an "agent" that this ICE implementation does
  // not have.
  if (!iceRef || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    return std::nullopt;
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  auto agentRef = gst::GstRef<GObject>::adopt(agent);
  if (!agentRef) return std::nullopt;
  // Starts at the value the test does not want, so a read that left it untouched would show up as
  // UPnP being on.
  gboolean upnp = TRUE;
  g_object_get(agent, "upnp", &upnp, nullptr);
  return upnp != FALSE;
}

// Tells, through the queue, when watched GObjects are finalised; on whichever thread that
// happens. Objects still alive when the watch ends are let go of.
class FinalizeWatch {
 public:
  explicit FinalizeWatch(ManualMainQueue& queue) : queue_(queue) {}
  // The notification must be taken back before its Entry is freed, or a later finalisation would
  // write into freed memory. g_weak_ref_get yields either a strong reference, which keeps the
  // object alive during the removal, or null when the object is already gone.
  ~FinalizeWatch() {
    for (auto& entry : entries_) {
      if (auto* object = g_weak_ref_get(&entry->ref)) {
        g_object_weak_unref(G_OBJECT(object), onFinalized, entry.get());
        g_object_unref(object);
      }
      g_weak_ref_clear(&entry->ref);
    }
  }
  void watch(gpointer object, std::string name) {
    // A null object fails the test here and returns from watch, so no entry is made for it.
    ASSERT_TRUE(object) << name;
    // Each Entry has its own heap allocation because GObject keeps its raw address, both for the
    // weak reference and as callback data. Entries stored directly in the vector would move when
    // it grows.
    auto entry = std::make_unique<Entry>();
    entry->watch = this;
    entry->name = std::move(name);
    g_weak_ref_init(&entry->ref, object);
    g_object_weak_ref(G_OBJECT(object), onFinalized, entry.get());
    entries_.push_back(std::move(entry));
  }
  // Gives names and not a count, so that a failed wait can print which objects were still held.
  [[nodiscard]] std::vector<std::string> alive() const {
    std::vector<std::string> names;
    for (const auto& entry : entries_) {
      if (!entry->finalized) names.push_back(entry->name);
    }
    return names;
  }

 private:
  struct Entry {
    FinalizeWatch* watch = nullptr;
    std::string name;
    GWeakRef ref{};
    std::atomic<bool> finalized{false};
  };
  static void onFinalized(gpointer data, GObject*) {
    auto* entry = static_cast<Entry*>(data);
    // The flag is set before the task is posted, so a waiter woken by that task already sees the
    // object as gone.
    entry->finalized = true;
    entry->watch->queue_.post([] {});  // wakes waitUntil
  }

  // The queue has to outlive the watch, because a notification posts to it from whatever thread
  // drops the last reference.
  ManualMainQueue& queue_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

class PeerPairTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can rely on a usable factory
  // and a source.
  void SetUp() override {
    factory_ = PeerSession::sharedFactory();
    ASSERT_TRUE(factory_->usable());
    source_ = factory_->makeScreenVideoSource();
  }

  // Closing reports to the handlers at once, and those write into the recorders. Members are
  // destroyed in reverse order, recorders before sessions, so the sessions are closed here while
  // everything the handlers capture still exists. The null checks are for tests that drop a
  // session themselves.
  void TearDown() override {
    if (offerer_) offerer_->close();
    if (answerer_) answerer_->close();
  }

  // Signaling goes straight across unless a test holds it back.
  void makePair(PeerOptions offererOptions = {.loopbackOnly = true},
                std::vector<IceServer> servers = {}, bool withVideo = true,
                PeerOptions answererOptions = {.loopbackOnly = true}) {
    offerer_ = PeerSession::create(queue_, PeerRole::offerer, servers, factory_, offererOptions);
    answerer_ = PeerSession::create(queue_, PeerRole::answerer, servers, factory_, answererOptions);
    ASSERT_TRUE(offerer_->hasConnection());
    ASSERT_TRUE(answerer_->hasConnection());
    // limits_ is read at this point, so a test that wants limits must set them before it calls
    // makePair. The video is attached before the offer arrives, which lets the answer include it.
    if (withVideo) answerer_->attachVideo(source_, 30, limits_);
    off_.observe(*offerer_);
    ans_.observe(*answerer_);
    // The SDP is recorded before it is passed on, so a test that holds the offer back can still
    // take it from off_.sdps, change it and deliver it by hand.
    offerer_->onLocalSDP = [this](const std::string& sdp) {
      off_.sdps.push_back(sdp);
      // The switch is read at each report and not captured, so a test may flip it after makePair.
      // The null check matters because a test may already have dropped the other session.
      if (forwardOffer_ && answerer_) answerer_->handleRemoteSDP(sdp);
    };
    answerer_->onLocalSDP = [this](const std::string& sdp) {
      ans_.sdps.push_back(sdp);
      if (offerer_) offerer_->handleRemoteSDP(sdp);
    };
    offerer_->onLocalCandidate = [this](const IceCandidateInfo& c) {
      off_.candidates.push_back(c);
      if (forwardOfferCandidates_ && answerer_) answerer_->addCandidate(c);
    };
    answerer_->onLocalCandidate = [this](const IceCandidateInfo& c) {
      ans_.candidates.push_back(c);
      if (offerer_) offerer_->addCandidate(c);
    };
    // Runs when the offerer learns of the answerer's video, so track_ stays null until then and
    // tests check it before use. A test may install another frame handler on the track, after
    // which the last width and height are no longer updated.
    offerer_->onRemoteVideo = [this](std::shared_ptr<RemoteVideoTrack> track) {
      track_ = track;
      track->setFrameHandler([this](const DecodedFrame& frame) {
        lastWidth_ = frame.width;
        lastHeight_ = frame.height;
        queue_.post([] {});  // wakes waitUntil
      });
    };
  }

  // Pumps the queue until the condition holds and gives false on timeout. The condition has to be
  // cheap and free of side effects, since it may be evaluated many times.
  bool waitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = kConnectTimeout) {
    return queue_.waitUntil(done, timeout);
  }

  // Connected ICE is not enough, since messages sent before a channel opens are dropped: both
  // channels must be open at both ends. The answerer's control channel is judged by its recorded
  // report, so success also shows that onControlState ran.
  bool connectBoth() {
    return waitFor([this] {
      return offerer_->state() == PeerState::connected &&
             answerer_->state() == PeerState::connected && ans_.controlOpened() &&
             offerer_->controlOpen() && offerer_->pointerOpen() && answerer_->pointerOpen();
    });
  }

  ManualMainQueue queue_;
  std::shared_ptr<PeerFactory> factory_;
  std::shared_ptr<VideoSource> source_;
  std::shared_ptr<PeerSession> offerer_;
  std::shared_ptr<PeerSession> answerer_;
  Recorder off_;
  Recorder ans_;
  bool forwardOffer_ = true;
  bool forwardOfferCandidates_ = true;
  // Empty means that the answerer's video is attached without a limit on size or rate.
  std::optional<VideoLimits> limits_;
  std::shared_ptr<RemoteVideoTrack> track_;
  // Atomic because the frame handler writes it while the test thread reads it.
  std::atomic<int> lastWidth_{0};
  std::atomic<int> lastHeight_{0};
};

TEST_F(PeerPairTest, NegotiatesOnLoopbackAndCarriesBothChannelsBothWays) {
  makePair();
  // Only the offerer is started; the answerer acts when the offer reaches it.
  offerer_->start();
  ASSERT_TRUE(connectBoth());

  // Each side reports its one change to connected once, however often ICE says so.
  EXPECT_EQ(off_.states, std::vector<PeerState>{PeerState::connected});
  EXPECT_EQ(ans_.states, std::vector<PeerState>{PeerState::connected});
  // Only loopback candidates were gathered, on either side.
  EXPECT_FALSE(off_.candidates.empty());
  EXPECT_FALSE(ans_.candidates.empty());
  for (const auto* list : {&off_.candidates, &ans_.candidates}) {
    for (const auto& c : *list) {
      auto parsed = IceCandidateLine::parse(c.sdp);
      ASSERT_TRUE(parsed) << c.sdp;
      EXPECT_TRUE(IceCandidateLine::isLoopbackAddress(parsed->address)) << c.sdp;
      EXPECT_TRUE(c.sdpMid.has_value());
    }
  }
  // The answer sends the screen on the offer's payload type.
  ASSERT_EQ(ans_.sdps.size(), 1u);
  EXPECT_NE(ans_.sdps[0].find("a=msid:screen screen"), std::string::npos);
  EXPECT_NE(ans_.sdps[0].find("a=sendonly"), std::string::npos);
  EXPECT_EQ(answerer_->videoPayloadType(), 102);

  offerer_->sendControl(bytes(R"({"releaseAll":{}})"));
  offerer_->sendPointer(bytes(R"({"moveBy":{"dx":1,"dy":2}})"));
  answerer_->sendControl(bytes(R"({"locked":{"_0":true}})"));
  answerer_->sendPointer(bytes("to the phone"));
  // The four messages travel on two channels in two directions with no order between them, so all
  // are awaited before any is read.
  ASSERT_TRUE(waitFor([this] {
    return ans_.control.size() == 1 && ans_.pointer.size() == 1 && off_.control.size() == 1 &&
           off_.pointer.size() == 1;
  }));
  EXPECT_EQ(ans_.control[0], R"({"releaseAll":{}})");
  EXPECT_EQ(ans_.pointer[0], R"({"moveBy":{"dx":1,"dy":2}})");
  EXPECT_EQ(off_.control[0], R"({"locked":{"_0":true}})");
  EXPECT_EQ(off_.pointer[0], "to the phone");
  // Open may be reported twice for one channel (handed over open, then its opening event),
  // never a close in between.
  EXPECT_LE(ans_.controlStates.size(), 2u);
  for (bool open : ans_.controlStates) EXPECT_TRUE(open);
}

TEST_F(PeerPairTest, OffererDecodesTheScreenAtItsSize) {
  // The answer's level holds the largest display at the highest rate, not the first frame.
  limits_ = VideoLimits{1920, 1080, 60};
  makePair();
  std::vector<std::uint8_t> first(1280 * 720 * 4, 0x20);
  // A first frame smaller than the limits: were the level taken from it, the check at the end of
  // the test would see a lower one.
  source_->pushFrame({first.data(), 1280 * 4, 1280, 720, 0, {}});
  FramePusher pusher(source_, 1280, 720, 30);
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(track_);
  EXPECT_EQ(track_->id(), "screen");
  ASSERT_TRUE(waitFor([this] { return track_->framesDecoded() >= 10; }));
  EXPECT_EQ(lastWidth_.load(), 1280);
  EXPECT_EQ(lastHeight_.load(), 720);
  // The last byte, 0x2a, is 42, which is level 4.2. 1920x1080 is 120 by 68 macroblocks, 8160 a
  // picture and 489,600 a second at 60 fps; level 4.1 allows 245,760 and level 4.2 allows 522,240.
  // The 1280x720 frames at 30 fps would need just 108,000, which fits level 3.1.
  EXPECT_NE(ans_.sdps[0].find("profile-level-id=42e02a"), std::string::npos) << ans_.sdps[0];
}

// An offer whose only H.264 is of another profile than constrained baseline, in mode 1, is
// answered in that profile and still decodes the constrained baseline stream.
TEST_F(PeerPairTest, AnOfferOfOnlyHighProfileIsAnsweredInItAndShowsTheScreen) {
  // Only the SDP is held back. Candidates still cross and wait in the answerer until the edited
  // offer is given to it.
  forwardOffer_ = false;
  limits_ = VideoLimits{640, 360, 30};
  makePair();
  FramePusher pusher(source_, 640, 360, 30);
  offerer_->start();
  ASSERT_TRUE(waitFor([this] { return !off_.sdps.empty(); }));
  std::string offer = off_.sdps[0];
  auto at = offer.find("profile-level-id=42e01f");
  ASSERT_NE(at, std::string::npos) << offer;
  // 23 is the length of the text found, 17 for "profile-level-id=" and 6 for the hex digits. The
  // profile byte goes from 0x42, Baseline, to 0x64, High, while the level byte 0x1f, level 3.1,
  // stays.
  offer.replace(at, 23, "profile-level-id=640c1f");
  answerer_->handleRemoteSDP(offer);
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 3; }));
  ASSERT_EQ(ans_.sdps.size(), 1u);
  EXPECT_NE(ans_.sdps[0].find("profile-level-id=640c1f"), std::string::npos) << ans_.sdps[0];
}

// The answerer's x264enc.
gst::GstRef<GstElement> encoderOf(const PeerSession& session) {
  return elementOf(session, "x264enc");
}

// Counts the encoder's outputs that hold a key frame (an IDR slice).
std::shared_ptr<std::atomic<int>> countKeyFrames(GstElement* encoder) {
  auto count = std::make_shared<std::atomic<int>>(0);
  gst::GstRef<GstPad> src = gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder, "src"));
  gst::addProbe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, [count](GstPad*, GstPadProbeInfo* info) {
    GstMapInfo map;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    for (gsize i = 0; i + 3 < map.size; ++i) {
      if (map.data[i] == 0 && map.data[i + 1] == 0 && map.data[i + 2] == 1 &&
          (map.data[i + 3] & 0x1f) == 5) {
        ++*count;
        break;
      }
    }
    gst_buffer_unmap(buffer, &map);
    return GST_PAD_PROBE_OK;
  });
  return count;
}

// Counts the pictures an element takes in.
std::shared_ptr<std::atomic<int>> countPicturesIn(GstElement* element) {
  auto count = std::make_shared<std::atomic<int>>(0);
  gst::GstRef<GstPad> sink =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(element, "sink"));
  gst::addProbe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, [count](GstPad*, GstPadProbeInfo*) {
    ++*count;
    return GST_PAD_PROBE_OK;
  });
  return count;
}

// Once the screen has gone a while without a large change, small changes go out as pictures
// written past the encoder, and the receiver shows their new samples exactly. A large change
// then goes to the encoder as a key frame: its own reference is no longer the receiver's.
TEST_F(PeerPairTest, SmallChangesOfAQuietScreenGoPastTheEncoderUntilALargeOne) {
  constexpr int kWidth = 320, kHeight = 240;
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  auto encoder = encoderOf(*answerer_);
  ASSERT_TRUE(encoder);
  auto keyFrames = countKeyFrames(encoder.get());

  std::vector<std::uint8_t> pixels(kWidth * kHeight * 4);
  auto noise = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  };
  auto push = [&] { source_->pushFrame({pixels.data(), kWidth * 4, kWidth, kHeight, 0, {}}); };
  noise(1);
  push();
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 1; }));

  std::mutex mutex;
  std::vector<std::uint8_t> shownY;
  track_->setFrameHandler([&](const DecodedFrame& frame) {
    std::lock_guard lock(mutex);
    shownY.resize(static_cast<std::size_t>(kWidth) * kHeight);
    for (int row = 0; row < kHeight && row < frame.height; ++row) {
      std::memcpy(shownY.data() + static_cast<std::size_t>(row) * kWidth,
                  frame.y + static_cast<std::ptrdiff_t>(row) * frame.strideY, kWidth);
    }
    queue_.post([] {});
  });
  // A 16x16 block painted anew every 50 ms, in a new place each time, until some go out
  // written (the encoder takes them until the screen has been quiet long enough).
  int block = 0;
  auto paintBlock = [&] {
    const int x0 = 16 * (2 + block % 8), y0 = 16 * (3 + block / 8 % 4);
    for (int row = y0; row < y0 + 16; ++row) {
      for (int col = x0; col < x0 + 16; ++col) {
        for (int c = 0; c < 3; ++c) {
          pixels[(static_cast<std::size_t>(row) * kWidth + col) * 4 + c] =
              static_cast<std::uint8_t>(block * 37 + c * 50);
        }
      }
    }
    ++block;
    return std::pair{x0, y0};
  };
  std::pair<int, int> last;
  for (int i = 0; i < 200 && answerer_->picturesWrittenPastEncoder() < 3; ++i) {
    last = paintBlock();
    push();
    queue_.waitUntil([] { return false; }, 50ms);
  }
  ASSERT_GE(answerer_->picturesWrittenPastEncoder(), 3u);
  const int keyFramesBefore = *keyFrames;

  // The last block as the sender's own conversion has it, shown exactly.
  std::vector<std::uint8_t> y(kWidth * kHeight), u(kWidth * kHeight / 4), v(u.size());
  libyuv::ARGBToI420(pixels.data(), kWidth * 4, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                     kWidth / 2, kWidth, kHeight);
  auto blockShown = [&] {
    std::lock_guard lock(mutex);
    if (shownY.empty()) return false;
    for (int row = last.second; row < last.second + 16; ++row) {
      const auto at = static_cast<std::size_t>(row) * kWidth + last.first;
      if (std::memcmp(shownY.data() + at, y.data() + at, 16) != 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitFor(blockShown));

  noise(2);
  push();
  EXPECT_TRUE(waitFor([&] { return *keyFrames > keyFramesBefore; }));
  const auto written = answerer_->picturesWrittenPastEncoder();
  auto encoded = countPicturesIn(encoder.get());
  paintBlock();
  push();
  // Too soon after the large change: the encoder takes it.
  EXPECT_TRUE(waitFor([&] { return *encoded >= 1; }));
  EXPECT_EQ(answerer_->picturesWrittenPastEncoder(), written);
  track_->setFrameHandler(nullptr);
}

TEST_F(PeerPairTest, TheEncoderIsTunedForLowDelay) {
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  auto encoder = encoderOf(*answerer_);
  ASSERT_TRUE(encoder);
  gboolean sliced = FALSE;
  guint buffer = 0;
  // g_object_get writes through untyped pointers, so each variable must have exactly the
  // property's type: gboolean for the first and guint for the second.
  g_object_get(encoder.get(), "sliced-threads", &sliced, "vbv-buf-capacity", &buffer, nullptr);
  EXPECT_TRUE(sliced);
  EXPECT_EQ(buffer, 50u);
  answerer_->setFrameRate(60);
  g_object_get(encoder.get(), "vbv-buf-capacity", &buffer, nullptr);
  // The capacity is in milliseconds and follows the frame interval: 50 ms is one and a half frames
  // at 30 fps, and 25 ms is the same at 60 fps. The value is read from the element that is already
  // running, so the change needs no new encoder.
  EXPECT_EQ(buffer, 25u);
}

// After the screen stops changing, a last picture that the rate buffer held back goes to the
// encoder once more, with a larger rate buffer for that one frame. A picture that fitted the
// buffer with room to spare (a caret, a pointer) is not sent again. Besides, the key frame is
// followed by the same picture a few times at the frame rate; then nothing more is sent.
struct QuietCase {
  // Also serves as the name of the test instance, so it may hold only letters, digits and
  // underscores and must differ between cases.
  const char* picture;
  bool detailed;
  // Used both as a yes or no and as the exact number of extra frames the encoder may receive.
  int onceMore;
};

class QuietScreenTest : public PeerPairTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietScreenTest, IsSentOnceMoreOnlyWhenTheRateBufferHeldItBack) {
  const auto& c = GetParam();
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  auto encoder = encoderOf(*answerer_);
  ASSERT_TRUE(encoder);
  auto counted = std::make_shared<std::atomic<int>>(0);
  gst::GstRef<GstPad> sink =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(encoder.get(), "sink"));
  gst::addProbe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, [counted](GstPad*, GstPadProbeInfo*) {
    ++*counted;
    return GST_PAD_PROBE_OK;
  });
  // Noise does not compress: its key frame fills the rate buffer.
  std::vector<std::uint8_t> pixels(320 * 240 * 4, 0x50);
  if (c.detailed) {
    std::mt19937 random(7);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  }
  source_->pushFrame({pixels.data(), 320 * 4, 320, 240, 0, {}});
  ASSERT_TRUE(waitFor([&] { return *counted >= 1; }));
  // Two seconds, a frame interval at a time, each picture given the time to reach the encoder.
  int larger = 0;
  for (int i = 0; i < 60; ++i) {
    queue_.advance(std::chrono::milliseconds(1000 / 30));
    queue_.waitUntil([] { return false; }, 20ms);
    guint buffer = 0;
    g_object_get(encoder.get(), "vbv-buf-capacity", &buffer, nullptr);
    if (buffer != 50u) {
      EXPECT_EQ(buffer, 200u);
      ++larger;
    }
  }
  // The larger buffer lasts until the next check, 200 ms on.
  EXPECT_EQ(larger > 0, c.onceMore == 1) << larger;
  // The key frame is followed by its repeats (and the sharper copy); a source that finds the
  // encoder still busy drops the older queued picture, so a slow machine sees fewer.
  const int sent = *counted;
  EXPECT_GT(sent, 1);
  EXPECT_LE(sent, 1 + PeerSession::kKeyFrameFollowers + c.onceMore);
  queue_.advance(1s);
  queue_.waitUntil([] { return false; }, 500ms);
  EXPECT_EQ(*counted, sent) << "a still screen sends nothing once the repeats are over";
}

INSTANTIATE_TEST_SUITE_P(Pictures, QuietScreenTest,
                         ::testing::Values(QuietCase{"detailed", true, 1},
                                           QuietCase{"flat", false, 0}),
                         [](const auto& info) { return std::string(info.param.picture); });

// Packets lost between the answerer's payloader and the network come back as NACKs and receiver
// reports; the stats poll reads them and the encoder's bitrate drops below the ceiling, not
// below the floor.
TEST_F(PeerPairTest, ReceiverLossLowersTheEncoderBitrateWithinItsBounds) {
  makePair();
  FramePusher pusher(source_, 640, 360, 30);
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 3; }));
  ASSERT_EQ(answerer_->encoderBitrate(), 8'000'000);

  auto payloader = elementOf(*answerer_, "rtph264pay");
  ASSERT_TRUE(payloader);
  gst::GstRef<GstPad> src =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(payloader.get(), "src"));
  // Every other packet never leaves.
  auto sent = std::make_shared<std::atomic<int>>(0);
  gst::addProbe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, [sent](GstPad*, GstPadProbeInfo*) {
    return ++*sent % 2 == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  });

  // Real time passes between polls so that each one sees new packets and feedback.
  auto pollOnce = [this] {
    auto before = answerer_->lastSenderStats();
    queue_.waitUntil([] { return false; }, 1s);
    queue_.advance(1s);
    return waitFor([&] { return answerer_->lastSenderStats() != before; }, 10s);
  };
  for (int i = 0; i < 20 && answerer_->encoderBitrate() == 8'000'000; ++i) {
    ASSERT_TRUE(pollOnce());
  }
  auto stats = answerer_->lastSenderStats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->packetsSent, 0u);
  EXPECT_GT(stats->nackCount, 0u);
  EXPECT_LT(answerer_->encoderBitrate(), 8'000'000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pollOnce());
  EXPECT_GE(answerer_->encoderBitrate(), 1'000'000);
  // The ceiling the frame rate sets is still what the sender reports.
  EXPECT_EQ(answerer_->senderParameters()->maxBitrate, 8'000'000);
}

TEST_F(PeerPairTest, AnUnchangedScreenIsStillShownToALateReceiver) {
  makePair();
  // One frame, long before the connection exists; nothing changes afterwards.
  std::vector<std::uint8_t> pixels(320 * 240 * 4, 0x40);
  source_->pushFrame({pixels.data(), 320 * 4, 320, 240, 0, {}});
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 1; }));
  EXPECT_EQ(lastWidth_.load(), 320);
}

TEST_F(PeerPairTest, CandidatesBeforeTheOfferAreHeldThenAddedInOrder) {
  forwardOffer_ = false;
  forwardOfferCandidates_ = false;
  makePair();
  offerer_->start();
  // Both the offer and some candidates must be in hand, so that the candidates can be delivered
  // first and the offer after them.
  ASSERT_TRUE(waitFor([this] { return !off_.sdps.empty() && off_.candidates.size() >= 2; }));
  for (const auto& c : off_.candidates) answerer_->addCandidate(c);
  EXPECT_EQ(answerer_->pendingCandidateCount(), off_.candidates.size());
  EXPECT_FALSE(answerer_->hasRemoteDescription());
  // Switched on before the offer is delivered so that later candidates cross by themselves. The
  // queue is not pumped between the loop above and this line, so no candidate is missed or sent
  // twice.
  forwardOfferCandidates_ = true;
  answerer_->handleRemoteSDP(off_.sdps[0]);
  ASSERT_TRUE(waitFor([this] { return answerer_->hasRemoteDescription(); }));
  EXPECT_EQ(answerer_->pendingCandidateCount(), 0u);
  ASSERT_TRUE(connectBoth());
}

TEST_F(PeerPairTest, SetFrameRateRetunesTheRunningSender) {
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  auto initial = answerer_->senderParameters();
  ASSERT_TRUE(initial);
  EXPECT_EQ(*initial, (SenderParameters{"maintain-resolution", 30, 8'000'000}));
  struct Case {
    std::int64_t fps;
    std::int64_t bitrate;
  };
  // 19 and 20 fps lie on either side of a bitrate step, and 45 and 60 share the top one. Ending at
  // 30 shows that the bitrate comes back down from 12,000,000 and does not just rise.
  for (auto c : {Case{15, 4'000'000}, Case{19, 4'000'000}, Case{20, 8'000'000},
                 Case{45, 12'000'000}, Case{60, 12'000'000}, Case{30, 8'000'000}}) {
    answerer_->setFrameRate(c.fps);
    EXPECT_EQ(answerer_->frameRate(), c.fps);
    EXPECT_EQ(answerer_->senderParameters(),
              (SenderParameters{"maintain-resolution", c.fps, c.bitrate}))
        << c.fps;
    // The source has to follow as well, or it would go on delivering at a rate the encoder is no
    // longer set for.
    EXPECT_EQ(source_->frameRate(), c.fps);
  }
  // No renegotiation: no further description was made.
  EXPECT_EQ(ans_.sdps.size(), 1u);
  EXPECT_EQ(answerer_->state(), PeerState::connected);
}

TEST_F(PeerPairTest, AnswererWithoutVideoAnswersWithoutATrack) {
  // The options and the empty server list are spelled out only to reach the third parameter. With
  // it false, attachVideo is not called on the answerer.
  makePair({.loopbackOnly = true}, {}, /*withVideo=*/false);
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  EXPECT_FALSE(answerer_->senderParameters());
  EXPECT_EQ(ans_.sdps[0].find("a=sendonly"), std::string::npos);
  EXPECT_EQ(ans_.sdps[0].find("msid"), std::string::npos);
}

TEST_F(PeerPairTest, CloseReportsClosedOnceAndFreezesTheSession) {
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  answerer_->close();
  EXPECT_EQ(ans_.states.back(), PeerState::closed);  // synchronously
  EXPECT_FALSE(answerer_->hasConnection());
  auto reported = ans_.states.size();
  answerer_->close();
  answerer_->handleRemoteSDP(off_.sdps[0]);
  answerer_->addCandidate(off_.candidates[0]);
  answerer_->sendControl(bytes("{}"));
  answerer_->setFrameRate(60);
  // Past every timer a session sets, and whatever webrtcbin had queued before the close.
  queue_.advance(kConnectTimeout);
  EXPECT_EQ(ans_.states.size(), reported);
  EXPECT_EQ(answerer_->state(), PeerState::closed);
}

TEST_F(PeerPairTest, AnOwnerMayDropItsLastReferenceInTheClosedReport) {
  makePair();
  offerer_->start();
  std::vector<std::pair<std::string, PeerState>> reported;
  std::weak_ptr<PeerSession> weak = answerer_;
  // As a host's handler would: it ends the session, then still reads its own captures.
  const std::string sessionId = "a session id longer than any inline string";
  answerer_->onState = [this, sessionId, &reported](PeerState state) {
    // Drops the last owning reference while the session is still inside close, so close has to
    // keep the session and this handler alive until the handler returns.
    answerer_.reset();
    reported.emplace_back(sessionId, state);
  };
  // A raw pointer on purpose: a second shared_ptr would keep the session alive and the expiry
  // check below could not pass.
  PeerSession* session = answerer_.get();  // the owner's reference is the only one
  session->close();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], std::pair(sessionId, PeerState::closed));
  EXPECT_TRUE(weak.expired());
}

// Sleeps until webrtcbin's threads have queued at least `count` more tasks than `before`,
// without running any (so no timer is set meanwhile).
bool waitForQueued(const ManualMainQueue& queue, std::size_t before, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (queue.pendingCount() < before + count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counts the messages that reach the channels webrtcbin hands a session, each one counted after
// the session's own handler (connected first) has queued it.
std::shared_ptr<std::atomic<int>> countChannelMessages(GstElement* webrtc) {
  auto count = std::make_shared<std::atomic<int>>(0);
  gst::connect<void(GstElement*, GstWebRTCDataChannel*)>(
      webrtc, "on-data-channel", [count](GstElement*, GstWebRTCDataChannel* channel) {
        gst::connect<void(GstWebRTCDataChannel*, gchar*)>(
            channel, "on-message-string", [count](GstWebRTCDataChannel*, gchar*) { ++*count; });
      });
  return count;
}

TEST_F(PeerPairTest, InputQueuedBeforeCloseIsNotDeliveredAfterIt) {
  makePair();
  auto received = countChannelMessages(webrtcbinOf(*answerer_).get());
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  queue_.runUntilIdle();
  const auto states = ans_.states;
  const auto controlStates = ans_.controlStates;
  offerer_->sendControl(bytes(R"({"keyDown":{"_0":0}})"));
  // Without running the queue: the key press waits in it.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (*received == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(*received, 1);
  // The owner releases every key and closes: the key press still queued must not follow.
  answerer_->close();
  queue_.runUntilIdle();
  EXPECT_TRUE(ans_.control.empty());
  EXPECT_EQ(ans_.controlStates, controlStates);
  auto closedStates = states;
  closedStates.push_back(PeerState::closed);
  EXPECT_EQ(ans_.states, closedStates);
}

TEST_F(PeerPairTest, AnOfferMadeBeforeCloseIsNotReportedAfterIt) {
  forwardOffer_ = false;
  makePair();
  const auto before = queue_.pendingCount();
  offerer_->start();
  // The local description's own step and its SDP report.
  ASSERT_TRUE(waitForQueued(queue_, before, 2));
  offerer_->close();
  queue_.advance(kConnectTimeout);
  EXPECT_TRUE(off_.sdps.empty());
  EXPECT_TRUE(off_.candidates.empty());
  EXPECT_EQ(off_.states, std::vector<PeerState>{PeerState::closed});
}

TEST_F(PeerPairTest, ClosedSessionsFreeTheirPipelines) {
  makePair();
  FramePusher pusher(source_, 320, 240, 30);
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  // Decoded frames mean that the full video path is in place at both ends, so what must be freed
  // is a complete pipeline and not a bare webrtcbin.
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 3; }));
  FinalizeWatch watch(queue_);
  watch.watch(offerer_->pipeline(), "offerer pipeline");
  watch.watch(answerer_->pipeline(), "answerer pipeline");
  // The reference that webrtcbinOf returns is a temporary released at the end of this statement,
  // so the watch does not itself keep the element alive.
  watch.watch(webrtcbinOf(*offerer_).get(), "offerer webrtcbin");
  watch.watch(webrtcbinOf(*answerer_).get(), "answerer webrtcbin");
  // The sessions themselves are still held, as an owner may for a while.
  offerer_->close();
  answerer_->close();
  EXPECT_TRUE(waitFor([&watch] { return watch.alive().empty(); }))
      << ::testing::PrintToString(watch.alive());
}

// None of these sessions gathers: creating one sets up the agent without sending anything.
TEST_F(PeerPairTest, UpnpIsOffInEverySession) {
  struct Case {
    const char* name;
    PeerRole role;
    PeerOptions options;
  };
  for (const auto& c :
       {Case{"answerer", PeerRole::answerer, {}}, Case{"offerer", PeerRole::offerer, {}},
        Case{"loopback only", PeerRole::answerer, {.loopbackOnly = true}},
        Case{"relay only", PeerRole::offerer, {.relayOnly = true}}}) {
    auto session = PeerSession::create(queue_, c.role, {}, factory_, c.options);
    ASSERT_TRUE(session->hasConnection()) << c.name;
    // Comparing the optional with false also fails when it is empty, so a session whose agent
    // could not be found does not pass as having UPnP off.
    EXPECT_EQ(upnpOf(*session), false) << c.name;
    session->close();
  }
}

// Closing sends the other side nothing, so to it the closed side has vanished: its ICE checks go
// unanswered and the session must stop looking connected.
TEST_F(PeerPairTest, APeerThatVanishesAfterConnectingIsReportedLost) {
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  offerer_->close();
  // Far longer than the usual limit, because the loss is found only when ICE checks have gone
  // unanswered for long enough. Either state will do, as which of the two is seen depends on how
  // far ICE has got.
  EXPECT_TRUE(waitFor(
      [this] {
        return answerer_->state() == PeerState::disconnected ||
               answerer_->state() == PeerState::failed;
      },
      std::chrono::seconds(100)))
      << toString(answerer_->state());
}

TEST_F(PeerPairTest, MessagesBeforeTheChannelOpensAreDropped) {
  makePair();
  offerer_->start();
  // The queue has not been pumped since the start, so no offer has crossed and no channel can be
  // open yet.
  offerer_->sendControl(bytes("too early"));
  answerer_->sendControl(bytes("too early"));
  ASSERT_TRUE(connectBoth());
  offerer_->sendControl(bytes("on time"));
  ASSERT_TRUE(waitFor([this] { return !ans_.control.empty(); }));
  // The exact list shows that the early message was discarded and not kept back for delivery once
  // the channel opened.
  EXPECT_EQ(ans_.control, std::vector<std::string>{"on time"});
  EXPECT_TRUE(off_.control.empty());
}

TEST_F(PeerPairTest, AHugeMessageIsDroppedAndTheSessionGoesOn) {
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  std::string huge(10 * 1024 * 1024, 'x');
  offerer_->sendControl(bytes(huge));
  answerer_->sendControl(bytes(huge));
  // Goes over the same channel as the huge message, so its arrival shows that the channel survived
  // and was not just left in an open state.
  offerer_->sendControl(bytes("after"));
  ASSERT_TRUE(waitFor([this] { return !ans_.control.empty() && ans_.control.back() == "after"; }));
  for (const auto& m : ans_.control) EXPECT_LT(m.size(), huge.size());
  EXPECT_EQ(answerer_->state(), PeerState::connected);
}

TEST_F(PeerPairTest, BadCandidatesAreIgnored) {
  makePair();
  std::vector<std::string> added;
  auto webrtc = webrtcbinOf(*answerer_);
  ASSERT_TRUE(webrtc);
  // add-ice-candidate is the signal by which candidates are handed to webrtcbin, so a handler on
  // it sees what passed the session's own filter. The plus sign turns the lambda into the plain
  // function pointer that G_CALLBACK needs.
  const gulong handler = g_signal_connect(
      webrtc.get(), "add-ice-candidate",
      G_CALLBACK(+[](GstElement*, guint, gchar* line, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->emplace_back(line ? line : "");
      }),
      &added);
  // Delivered before any offer, so this one takes the path of candidates that arrive early; those
  // below come after the connection is up.
  answerer_->addCandidate({"garbage", std::nullopt, 0});
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  // In order: an empty line, a line without fields, a negative media index, an index beyond the
  // last media section, an address outside loopback, and an mDNS name. The last two are well
  // formed and are kept out only because this session is limited to loopback.
  for (const IceCandidateInfo& bad :
       {IceCandidateInfo{"", std::nullopt, 0}, IceCandidateInfo{"candidate:", "0", 0},
        IceCandidateInfo{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", -1},
        IceCandidateInfo{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "9", 9},
        IceCandidateInfo{"candidate:1 1 UDP 2015363327 192.0.2.7 5000 typ host", "0", 0},
        IceCandidateInfo{"candidate:1 1 UDP 2015363327 abcd.local 5000 typ host", "0", 0}}) {
    answerer_->addCandidate(bad);
  }
  answerer_->sendControl(bytes("still here"));
  ASSERT_TRUE(waitFor([this] { return !off_.control.empty(); }));
  EXPECT_EQ(answerer_->state(), PeerState::connected);
  // webrtcbin was given the loopback candidates, and neither the mDNS name (which it would
  // resolve) nor the outside address.
  g_signal_handler_disconnect(webrtc.get(), handler);
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(added.empty());
  for (const auto& line : added) {
    auto parsed = IceCandidateLine::parse(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_TRUE(IceCandidateLine::isLoopbackAddress(parsed->address)) << line;
  }
}

// Bad offers: the answerer reports failed once and makes no answer.
class BadOfferTest : public PeerPairTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Waits until webrtcbin has carried out every operation asked of it so far (it runs them in
  // order, so a statistics request made now is answered after them), then runs what they
  // reported.
  bool drainWebrtc(const PeerSession& session) {
    auto webrtc = webrtcbinOf(session);
    if (!webrtc) return false;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto* promise = gst::newPromise([answered](GstPromise*) { *answered = true; });
    g_signal_emit_by_name(webrtc.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    while (!*answered && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    queue_.runUntilIdle();
    return *answered;
  }
};

// Edits a real offer where it can, so that each case is wrong in one respect and otherwise matches
// what an offerer sends. An unknown kind returns the offer unchanged.
std::string badOffer(const std::string& kind, const std::string& goodOffer) {
  if (kind == "garbage") return "this is not a session description";
  if (kind == "empty") return "";
  // Cuts just before the first codec mapping, so the text begins as a proper description and ends
  // inside a media section.
  if (kind == "truncated") return goodOffer.substr(0, goodOffer.find("a=rtpmap"));
  if (kind == "H.264 in mode 0 only") {
    std::string offer = goodOffer;
    for (std::string::size_type at;
         (at = offer.find("packetization-mode=1")) != std::string::npos;) {
      // Both texts are 20 characters long. The replacement does not contain the text searched for,
      // so each pass leaves one match fewer and the loop ends.
      offer.replace(at, 20, "packetization-mode=0");
    }
    return offer;
  }
  if (kind == "no H.264") {
    std::string offer = goodOffer;
    for (std::string::size_type at; (at = offer.find("H264")) != std::string::npos;) {
      // Padded with a space to the four characters of "H264". Every mention is replaced, leaving
      // no payload type that still names the codec.
      offer.replace(at, 4, "VP8 ");
    }
    return offer;
  }
  return goodOffer;
}

TEST_P(BadOfferTest, AnswererFailsWithoutAnswering) {
  forwardOffer_ = false;
  makePair();
  offerer_->start();
  ASSERT_TRUE(waitFor([this] { return !off_.sdps.empty(); }));
  answerer_->handleRemoteSDP(badOffer(GetParam(), off_.sdps[0]));
  ASSERT_TRUE(waitFor([this] { return answerer_->state() == PeerState::failed; }));
  ASSERT_TRUE(drainWebrtc(*answerer_));
  EXPECT_EQ(ans_.states, std::vector<PeerState>{PeerState::failed});
  EXPECT_TRUE(ans_.sdps.empty());
  answerer_->close();
  EXPECT_EQ(ans_.states.back(), PeerState::closed);
}

INSTANTIATE_TEST_SUITE_P(Offers, BadOfferTest,
                         ::testing::Values("garbage", "empty", "truncated", "no H.264",
                                           "H.264 in mode 0 only"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may not hold dots or spaces: "H.264 in mode 0 only"
                           // becomes "H264inmode0only".
                           std::erase_if(name, [](char c) { return !std::isalnum(c); });
                           return name;
                         });

TEST_F(PeerPairTest, APeerThatVanishesMidNegotiationLeavesACloseableSession) {
  makePair();
  // Set after makePair but still in time, because the handler reads the switch at each candidate
  // and none is reported before the start.
  forwardOfferCandidates_ = false;
  offerer_->start();
  ASSERT_TRUE(waitFor([this] { return !ans_.sdps.empty(); }));
  // Releases the fixture's reference without calling close first. The answerer's handlers test
  // offerer_ for null before they forward, so its later candidates are recorded and go nowhere.
  offerer_.reset();  // gone before any candidate reached the answerer
  queue_.waitUntil([] { return false; }, 500ms);
  EXPECT_NE(answerer_->state(), PeerState::connected);
  answerer_->close();
  EXPECT_EQ(answerer_->state(), PeerState::closed);
}

TEST_F(PeerPairTest, ASecondSessionOnTheSameSourceStreamsAgain) {
  makePair();
  // One pusher runs through both sessions, so frames also reach the source while no session is
  // connected.
  FramePusher pusher(source_, 640, 360, 30);
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 3; }));
  offerer_->close();
  answerer_->close();

  off_ = {};
  ans_ = {};
  // Cleared so that the wait for decoded frames needs the second session's track; the old one
  // already has enough frames to satisfy it.
  track_.reset();
  makePair();
  offerer_->start();
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 3; }));
  EXPECT_EQ(lastWidth_.load(), 640);
}

// webrtcbin gathers statistics on a thread of its own from the RTP sessions that closing clears.
// Virtual time that jumps ahead leaves a backlog of statistics requests, as a busy main loop does
// in a real host; closing at that moment must not run into one of them.
TEST_F(PeerPairTest, ClosingWhileStatisticsAreGatheredLeavesTheirTablesAlone) {
  static std::atomic<int> criticals{0};
  criticals = 0;
  const auto handler = g_log_set_handler(
      "GLib", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
        ++criticals;
        ADD_FAILURE() << message;
      },
      nullptr);
  FramePusher pusher(source_, 640, 360, 30);
  for (int round = 0; round < 8 && criticals == 0; ++round) {
    SCOPED_TRACE(round);
    off_ = {};
    ans_ = {};
    track_.reset();
    makePair();
    offerer_->start();
    ASSERT_TRUE(connectBoth());
    ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 3; }));
    queue_.advance(std::chrono::seconds(30));
    answerer_->close();
    offerer_->close();
  }
  g_log_remove_handler("GLib", handler);
  EXPECT_EQ(criticals.load(), 0);
}

// What reaches the offerer's depayloader: RTP packets, those with any header extension, and
// those whose one-byte extension under `id` reads as a playout delay of min = max = 0.
struct ExtensionCounts {
  int id = 0;
  std::atomic<int> packets{0};
  std::atomic<int> withExtension{0};
  std::atomic<int> withZeroDelay{0};
};

void countExtensions(GstElement* depayloader, const std::shared_ptr<ExtensionCounts>& counts) {
  gst::GstRef<GstPad> sink =
      gst::GstRef<GstPad>::adopt(gst_element_get_static_pad(depayloader, "sink"));
  gst::addProbe(
      sink.get(), GST_PAD_PROBE_TYPE_BUFFER, [counted = counts](GstPad*, GstPadProbeInfo* info) {
        auto& counts = *counted;
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
          return GST_PAD_PROBE_OK;
        }
        ++counts.packets;
        if (gst_rtp_buffer_get_extension(&rtp)) ++counts.withExtension;
        gpointer bytes = nullptr;
        guint size = 0;
        if (counts.id > 0 && gst_rtp_buffer_get_extension_onebyte_header(&rtp, guint8(counts.id), 0,
                                                                         &bytes, &size)) {
          auto delay =
              PlayoutDelayExtension::decode({static_cast<const std::uint8_t*>(bytes), size});
          if (size == 3 && delay == PlayoutDelayExtension::Delay{0, 0}) ++counts.withZeroDelay;
        }
        gst_rtp_buffer_unmap(&rtp);
        return GST_PAD_PROBE_OK;
      });
}

// A browser offers header extensions in its video section; the answer keeps playout delay alone
// (the one the host writes), under the offer's id, and every packet carries min = max = 0. Where
// it cannot be sent as offered, the answer and the packets go without any.
struct PlayoutDelayCase {
  const char* name;
  const char* extmaps;  // lines added to the offer's video section
  std::optional<int> answeredId;
  friend void PrintTo(const PlayoutDelayCase& c, std::ostream* os) { *os << c.name; }
};

class PlayoutDelayTest : public PeerPairTest,
                         public ::testing::WithParamInterface<PlayoutDelayCase> {};

TEST_P(PlayoutDelayTest, IsAnsweredAndSentAsOffered) {
  const auto& param = GetParam();
  forwardOffer_ = false;
  makePair();
  FramePusher pusher(source_, 320, 240, 30);
  offerer_->start();
  ASSERT_TRUE(waitFor([this] { return !off_.sdps.empty(); }));
  std::string offer = off_.sdps[0];
  auto at = offer.find("a=rtpmap:");
  ASSERT_NE(at, std::string::npos) << offer;
  offer.insert(at, param.extmaps);
  answerer_->handleRemoteSDP(offer);
  ASSERT_TRUE(connectBoth());
  ASSERT_TRUE(waitFor([this] { return track_ && track_->framesDecoded() >= 1; }));

  ASSERT_EQ(ans_.sdps.size(), 1u);
  const auto& answer = ans_.sdps[0];
  if (param.answeredId) {
    EXPECT_NE(answer.find("a=extmap:" + std::to_string(*param.answeredId) + " " +
                          PlayoutDelayExtension::kUri + "\r\n"),
              std::string::npos)
        << answer;
    // The other offered extensions are not sent, so not answered.
    EXPECT_EQ(answer.find("a=extmap:"), answer.rfind("a=extmap:")) << answer;
  } else {
    EXPECT_EQ(answer.find("a=extmap"), std::string::npos) << answer;
  }

  auto depayloader = elementOf(*offerer_, "rtph264depay");
  ASSERT_TRUE(depayloader);
  auto counts = std::make_shared<ExtensionCounts>();
  counts->id = param.answeredId.value_or(0);
  countExtensions(depayloader.get(), counts);
  ASSERT_TRUE(waitFor([&] { return counts->packets >= 30; }));
  if (param.answeredId) {
    EXPECT_EQ(counts->withZeroDelay.load(), counts->packets.load());
  } else {
    EXPECT_EQ(counts->withExtension.load(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Offers, PlayoutDelayTest,
    ::testing::Values(
        PlayoutDelayCase{"AmongOthers",
                         "a=extmap:3 http://www.ietf.org/id/"
                         "draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                         "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
                         "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
                         7},
        PlayoutDelayCase{"NotOffered",
                         "a=extmap:3 http://www.ietf.org/id/"
                         "draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
                         std::nullopt},
        PlayoutDelayCase{"OfferedOnlyForTheBrowserToSend",
                         "a=extmap:7/sendonly "
                         "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
                         std::nullopt},
        PlayoutDelayCase{
            "UnderAnIdBeyondTheOneByteHeader",
            "a=extmap:20 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
            std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Chromium's own offer: the answer keeps its playout-delay id and none of its other extensions.
TEST_F(PeerPairTest, ABrowsersOfferIsAnsweredWithPlayoutDelayUnderItsId) {
  std::ifstream file(OMBREL_SOURCE_DIR "/tests/fixtures/chromium-offer.sdp");
  ASSERT_TRUE(file);
  const std::string offer{std::istreambuf_iterator<char>(file), {}};
  makePair();
  answerer_->onLocalSDP = [this](const std::string& sdp) { ans_.sdps.push_back(sdp); };
  answerer_->handleRemoteSDP(offer);
  ASSERT_TRUE(waitFor([this] { return !ans_.sdps.empty(); }));
  const auto& answer = ans_.sdps[0];
  EXPECT_EQ(answerer_->videoPayloadType(), 108);
  std::vector<std::string> extmaps;
  for (auto at = answer.find("a=extmap:"); at != std::string::npos;
       at = answer.find("a=extmap:", at + 1)) {
    extmaps.push_back(answer.substr(at, answer.find("\r\n", at) - at));
  }
  EXPECT_EQ(extmaps,
            std::vector<std::string>{std::string("a=extmap:5 ") + PlayoutDelayExtension::kUri})
      << answer;
}

// A local coturn on 127.0.0.1 with TURN REST credentials (a user name holding ':').
class LocalTurnServer {
 public:
  LocalTurnServer() {
    port_ = freeUdpPort();
    if (port_ == 0) return;
    pidFile_ = "/tmp/ombrel-turn-" + std::to_string(getpid()) + ".pid";
    std::vector<std::string> args{"turnserver",
                                  "-n",
                                  "--listening-ip=127.0.0.1",
                                  "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port_),
                                  "--use-auth-secret",
                                  "--static-auth-secret=" + secret_,
                                  "--realm=ombrel.test",
                                  "--allow-loopback-peers",
                                  "--no-cli",
                                  "--no-tls",
                                  "--no-dtls",
                                  // The port was chosen free for UDP only; a TCP listener
                                  // finding it taken retries and serves nothing meanwhile.
                                  "--no-tcp",
                                  "--no-multicast-peers",
                                  "--log-file=stdout",
                                  "--pidfile=" + pidFile_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LocalTurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!pidFile_.empty()) unlink(pidFile_.c_str());
  }
  [[nodiscard]] bool running() const { return pid_ > 0; }

  [[nodiscard]] IceServer iceServer() const {
    auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() +
                  3600;
    // The user name carries its own expiry in Unix seconds, one hour ahead: at 1,700,000,000 it is
    // "1700003600:ombrel". The server reads the time from it and turns the user away after that.
    std::string user = std::to_string(expiry) + ":ombrel";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The password is derived and not stored: HMAC-SHA1 of the user name under the shared secret.
    // The server works out the same value from its --static-auth-secret, so both must use secret_.
    // SHA-1 gives 20 bytes, and only those length bytes are encoded, as 28 Base64 characters.
    HMAC(EVP_sha1(), secret_.data(), static_cast<int>(secret_.size()),
         reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &length);
    return {{"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"},
            user,
            Base64::encode(std::span<const std::uint8_t>(mac, length))};
  }

 private:
  // Binds to port 0, which makes the kernel choose a free port, and reads the choice back with
  // getsockname. The socket is closed before returning so that the server can bind the port
  // itself. Gives 0 on failure.
  static int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
  }

  std::string secret_ = "loopback-test-secret";
  int port_ = 0;
  pid_t pid_ = 0;
  std::string pidFile_;
};

// Whichever end is held to relay candidates sees its selected pair start at a relay candidate
// and reports relayed; the other end reaches that relay from a host candidate: connected.
class RelayTest : public PeerPairTest, public ::testing::WithParamInterface<PeerRole> {};

TEST_P(RelayTest, RelayOnlyEndReportsRelayedThroughALocalTurnServer) {
  LocalTurnServer turn;
  ASSERT_TRUE(turn.running());
  const bool offererRelays = GetParam() == PeerRole::offerer;
  makePair({.loopbackOnly = true, .relayOnly = offererRelays}, {turn.iceServer()}, true,
           {.loopbackOnly = true, .relayOnly = !offererRelays});
  offerer_->start();
  auto& relaying = offererRelays ? offerer_ : answerer_;
  auto& direct = offererRelays ? answerer_ : offerer_;
  ASSERT_TRUE(waitFor([&] {
    // Both ends' channels: a message sent before the sender's own channel opens is dropped.
    return relaying->state() == PeerState::relayed && direct->state() == PeerState::connected &&
           ans_.controlOpened() && offerer_->controlOpen();
  })) << toString(relaying->state())
      << " / " << toString(direct->state());
  for (const auto& c : (offererRelays ? off_ : ans_).candidates) {
    EXPECT_NE(c.sdp.find(" typ relay"), std::string::npos) << c.sdp;
  }
  offerer_->sendControl(bytes("through the relay"));
  ASSERT_TRUE(waitFor([this] { return !ans_.control.empty(); }));
  EXPECT_EQ((offererRelays ? off_ : ans_).states, std::vector<PeerState>{PeerState::relayed});
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayTest, ::testing::Values(PeerRole::offerer, PeerRole::answerer),
                         [](const auto& info) {
                           return info.param == PeerRole::offerer ? "offerer" : "answerer";
                         });

}  // namespace
}  // namespace ombrel
