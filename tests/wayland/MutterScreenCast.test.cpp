// Capture through mutter's ScreenCast on the real headless compositor: what a Wayland client
// painted arrives at the monitor's size, first on a still screen, later only on change.
#include "Tovrand/Capture/Linux/MutterScreenCast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "TovrandKit/Testing/RequiredServices.h"
#include "tests/wayland/MutterEnvironment.h"
#include "tests/wayland/WaylandClient.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using testing::MutterEnvironment;
using testing::WaylandClient;

struct Pixel {
  std::uint8_t r, g, b;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "rgb(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << ")";
}

struct Seen {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // At the centre of each quadrant: top left, top right, bottom left, bottom right.
  Pixel quadrants[4]{};
};

// Collects what the stream delivers, from its capture thread.
class FrameLog {
 public:
  DisplayCapture::FrameSink sink() {
    return [this](const CapturedFrame& frame) {
      Seen seen{frame.width, frame.height, {}};
      const int xs[] = {frame.width / 4, frame.width * 3 / 4};
      const int ys[] = {frame.height / 4, frame.height * 3 / 4};
      for (int i = 0; i < 4; ++i) {
        const auto* p = frame.bgrx + ys[i / 2] * frame.stride + xs[i % 2] * 4;
        seen.quadrants[i] = Pixel{p[2], p[1], p[0]};
      }
      std::lock_guard lock(mutex_);
      frames_.push_back(seen);
      arrived_.notify_all();
    };
  }
  // Waits until more than `count` frames arrived and returns the newest.
  std::optional<Seen> waitBeyond(std::size_t count, std::chrono::seconds deadline = 10s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, deadline, [&] { return frames_.size() > count; })) {
      return std::nullopt;
    }
    return frames_.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Seen> frames_;
};

TEST(MutterScreenCast, ListsTheMonitorAsTheMainShareableDisplay) {
  OMBREL_NEEDS_MUTTER();
  MutterScreenCast capture;
  auto displays = capture.shareableDisplays();
  ASSERT_TRUE(displays) << displays.error().description;
  ASSERT_EQ(displays->size(), 1u);
  EXPECT_EQ(displays->front().width, MutterEnvironment::kWidth);
  EXPECT_EQ(capture.mainDisplayId(), displays->front().id);
  EXPECT_TRUE(MutterScreenCast::permissionGranted());
  auto gone = displays->front();
  gone.id += 1;
  EXPECT_FALSE(capture.makeStream(gone, {}, [](const CapturedFrame&) {}, {}, {}));
}

const Pixel kQuadrants[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

struct Running {
  FrameLog log;
  std::unique_ptr<DisplayStream> stream;
  std::optional<CaptureError> stopped;
};

std::unique_ptr<Running> startStream(MutterScreenCast& capture, bool showsCursor) {
  auto displays = capture.shareableDisplays();
  if (!displays || displays->empty()) return nullptr;
  auto running = std::make_unique<Running>();
  auto* r = running.get();
  auto stream = capture.makeStream(
      displays->front(),
      StreamConfiguration{.width = MutterEnvironment::kWidth,
                          .height = MutterEnvironment::kHeight,
                          .frameRate = 30,
                          .showsCursor = showsCursor},
      r->log.sink(), [] {}, [r](const CaptureError& e) { r->stopped = e; });
  if (!stream || !(*stream)->start()) return nullptr;
  r->stream = std::move(*stream);
  return running;
}

// Every session begins with the current picture although nothing repaints: a still screen,
// a stream after another one, with the cursor drawn in or left out.
TEST(MutterScreenCast, EveryStreamOnAStillScreenBeginsWithTheClientsPicture) {
  OMBREL_NEEDS_MUTTER();
  auto client = WaylandClient::start();
  ASSERT_TRUE(client) << "the test client did not show its window";
  MutterScreenCast capture;
  for (bool showsCursor : {true, false, true}) {
    SCOPED_TRACE(showsCursor ? "cursor drawn in" : "no cursor");
    // Long enough for the compositor to have finished every repaint: the stage is still.
    std::this_thread::sleep_for(2s);
    auto running = startStream(capture, showsCursor);
    ASSERT_TRUE(running);
    auto first = running->log.waitBeyond(0);
    ASSERT_TRUE(first) << "no first picture from a still screen";
    EXPECT_EQ(first->width, MutterEnvironment::kWidth);
    EXPECT_EQ(first->height, MutterEnvironment::kHeight);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first->quadrants[i], kQuadrants[i]) << "quadrant " << i;
    running->stream->stop();
    EXPECT_FALSE(running->stopped);
  }
  EXPECT_EQ(MutterScreenCast::runningStreams(), 0);
}

TEST(MutterScreenCast, SendsLaterFramesOnlyWhenTheClientRepaints) {
  OMBREL_NEEDS_MUTTER();
  auto client = WaylandClient::start();
  ASSERT_TRUE(client);
  MutterScreenCast capture;
  auto running = startStream(capture, true);
  ASSERT_TRUE(running);
  auto& log = running->log;
  ASSERT_TRUE(log.waitBeyond(0));
  // Nothing changes: nothing more arrives (a repaint that was under way may still come).
  std::this_thread::sleep_for(500ms);
  const auto settled = log.count();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(log.count(), settled);

  client->send("fill 00ffff");
  auto changed = log.waitBeyond(settled);
  ASSERT_TRUE(changed) << "no frame after the client repainted";
  // A repaint may come in more than one frame: the newest shows the new colour.
  for (int tries = 0; changed->quadrants[0] != Pixel{0, 255, 255} && tries < 10; ++tries) {
    auto next = log.waitBeyond(log.count(), 1s);
    if (!next) break;
    changed = next;
  }
  EXPECT_EQ(changed->quadrants[0], (Pixel{0, 255, 255}));
  EXPECT_EQ(changed->quadrants[3], (Pixel{0, 255, 255}));
  running->stream->stop();
  EXPECT_FALSE(running->stopped);
}

// As on RandR: a stream whose monitor changed size in the layout ends so that the capturer can
// start again on the new rectangle.
TEST(MutterScreenCast, StreamEndsAsChangedWhenItsMonitorChangesSize) {
  OMBREL_NEEDS_MUTTER();
  auto bus = sessionBus();
  MutterScreenCast capture;
  auto displays = capture.shareableDisplays();
  ASSERT_TRUE(displays && !displays->empty());
  FrameLog log;
  std::mutex mutex;
  std::condition_variable changedNow;
  bool changed = false;
  auto stream = capture.makeStream(
      displays->front(),
      StreamConfiguration{.width = MutterEnvironment::kWidth, .height = MutterEnvironment::kHeight},
      log.sink(),
      [&] {
        std::lock_guard lock(mutex);
        changed = true;
        changedNow.notify_all();
      },
      [](const CaptureError&) {});
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->start());
  ASSERT_TRUE(log.waitBeyond(0));
  // Turned by a quarter, the monitor is 1080 wide and 1920 high.
  ASSERT_EQ(MutterEnvironment::applyMonitorConfig(bus.get(), 1.0, 1), "");
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changedNow.wait_for(lock, 10s, [&] { return changed; }));
  }
  (*stream)->stop();
  auto now = capture.shareableDisplays();
  ASSERT_TRUE(now && !now->empty());
  EXPECT_EQ(now->front().width, MutterEnvironment::kHeight);
  EXPECT_EQ(now->front().height, MutterEnvironment::kWidth);
  EXPECT_EQ(now->front().id, displays->front().id);
  ASSERT_EQ(MutterEnvironment::applyMonitorConfig(bus.get(), 1.0), "");
}

}  // namespace
}  // namespace ombrel
