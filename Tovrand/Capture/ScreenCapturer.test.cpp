// The capturer against a real X server (the test run's Xvfb) and, for what X cannot be made to
// do on cue (a stream that stops by itself), a scripted capture service.
#include "Tovrand/Capture/ScreenCapturer.h"

// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/Displays/Linux/X11MonitorTesting.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "TovrandKit/Testing/RequiredServices.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;
using StartResult = std::expected<void, CaptureError>;

TEST(ScreenCapturerSize, FitsTheLongerSideInto3840WithEvenSides) {
  struct Case {
    std::int32_t width, height;
    ScreenCapturer::Size fitted;
  };
  // A picture within the limit keeps its size even when odd, as 1921x1081 does; evenness is forced
  // only when scaling. A portrait picture is limited by its height, so 2880x5120 becomes
  // 2160x3840. The last case pins the extreme: one row scaled by 3840/3841 falls below 1 and ends
  // as 0.
  for (auto c : {Case{5120, 2880, {3840, 2160}}, Case{6016, 3384, {3840, 2160}},
                 Case{3456, 2234, {3456, 2234}}, Case{1920, 1080, {1920, 1080}},
                 Case{1921, 1081, {1921, 1081}}, Case{3840, 3840, {3840, 3840}},
                 Case{7680, 4320, {3840, 2160}}, Case{4000, 3001, {3840, 2880}},
                 Case{2880, 5120, {2160, 3840}}, Case{3841, 1, {3840, 0}}}) {
    EXPECT_EQ(ScreenCapturer::fitSize(c.width, c.height), c.fitted) << c.width << "x" << c.height;
  }
}

TEST(ScreenCapturerDisplay, ChoosesTheWantedDisplayElseTheFirst) {
  // The last flag is set on the second display, so falling back to 7 for the unknown id 8 shows
  // that list order decides and not that flag.
  std::vector<DisplayDescription> displays{{7, "A", 0, 0, 10, 10, false},
                                           {9, "B", 10, 0, 10, 10, true}};
  EXPECT_EQ(ScreenCapturer::chooseDisplay(displays, 9)->id, 9u);
  EXPECT_EQ(ScreenCapturer::chooseDisplay(displays, 8)->id, 7u);
  EXPECT_FALSE(ScreenCapturer::chooseDisplay({}, 9));
}

// Draws into an override-redirect window of its own on its own connection.
class Painter {
 public:
  // Override-redirect keeps a window manager from moving or decorating the window, so it covers
  // exactly the rectangle asked for. The closing XSync waits until the server has handled the
  // mapping, so a paint right after construction lands in a mapped window.
  Painter(int x, int y, int width, int height) : connection_(openXDisplay()) {
    Display* d = connection_.get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect, &attributes);
    gc_ = XCreateGC(d, window_, 0, nullptr);
    width_ = width;
    height_ = height;
    XMapRaised(d, window_);
    XSync(d, False);
  }
  // The paint thread draws through the graphics context and the window, so it must be joined
  // before either is freed.
  ~Painter() {
    stopLoop();
    XFreeGC(connection_.get(), gc_);
    XDestroyWindow(connection_.get(), window_);
    XSync(connection_.get(), False);
  }
  // Adding 0x010203 gives a colour unlike the one before, so a repeated paint really changes
  // pixels: the first is 0x010203, the second 0x020406.
  void paint() { fill(color_ += 0x010203); }
  void fill(unsigned long color) {
    std::lock_guard lock(mutex_);
    XSetForeground(connection_.get(), gc_, color);
    XFillRectangle(connection_.get(), window_, gc_, 0, 0, static_cast<unsigned>(width_),
                   static_cast<unsigned>(height_));
    // Waits for the server to process the fill, so the pixels have changed by the time the call
    // returns.
    XSync(connection_.get(), False);
  }
  // Call it at most once per Painter: stopLoop() leaves stop_ set, so a later loop would end at
  // once. `perSecond` must be at least 1. The pause is whole milliseconds, 16 for a rate of 60,
  // and the painting time comes on top of it.
  void paintContinuously(int perSecond) {
    thread_ = std::thread([this, perSecond] {
      while (!stop_) {
        paint();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / perSecond));
      }
    });
  }
  void stopLoop() {
    stop_ = true;
    // The joinable check lets the destructor call this again after a test has already stopped the
    // loop, or when no loop was started.
    if (thread_.joinable()) thread_.join();
  }

 private:
  XDisplayPtr connection_;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  unsigned long color_ = 0;
  std::mutex mutex_;
  // Written by the test's thread and read by the paint thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ScreenCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    connection_ = openXDisplay();
    // A fatal failure here skips the test body, but gtest still runs TearDown, which therefore has
    // to cope with a null capturer_.
    ASSERT_TRUE(connection_);
    ASSERT_TRUE(X11DisplayCapture::permissionGranted());
    capture_ = std::make_shared<X11DisplayCapture>();
    source_ = std::make_shared<VideoSource>();
    capturer_ = ScreenCapturer::create(queue_, capture_, source_);
    // Reports run on the main queue, so errors_ fills only while a test lets queue_ run, and it
    // needs no lock.
    capturer_->onError = [this](const CaptureError& error) { errors_.push_back(error); };
    auto displays = capture_->shareableDisplays();
    ASSERT_TRUE(displays && !displays->empty());
    // The first shareable display is also the one a start falls back to, so tests compare the
    // fallback with main_.
    main_ = displays->front();
  }
  void TearDown() override {
    if (capturer_) {
      bool stopped = false;
      // stop() finishes through the main queue, so the queue has to run here before the capturer
      // is released.
      capturer_->stop([&] { stopped = true; });
      queue_.waitUntil([&] { return stopped; }, 5s);
      capturer_.reset();
    }
    // The count belongs to the class and not to one capture object, so this catches a stream left
    // behind by any capturer the test made, and it keeps one test from disturbing the next.
    EXPECT_EQ(X11DisplayCapture::runningStreams(), 0);
  }

  // Runs the queue until the start completes. The result has two layers: the optional is empty
  // when nothing came within 10 seconds, and the value inside may still be an error. A test that
  // needs a successful start checks `result && *result`.
  std::optional<StartResult> startAndWait(std::uint32_t id, std::int64_t fps) {
    std::optional<StartResult> result;
    capturer_->start(id, fps, [&](StartResult r) { result = r; });
    queue_.waitUntil([&] { return result.has_value(); }, 10s);
    return result;
  }

  // Frames arrive on the capture thread; polling keeps waitUntil from sleeping past them.
  bool waitForFrames(std::uint64_t atLeast, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (source_->framesPushed() < atLeast) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The predicate never holds, so each pass gives the queue 20 ms of work and then the count
      // is read again.
      queue_.waitUntil([] { return false; }, 20ms);
    }
    return true;
  }

  // Compares with the size of the latest frame, so it returns at once when that size is already
  // there. The queue must run meanwhile, because a capture that starts again on a new rectangle
  // goes through it.
  bool waitForSize(std::int32_t width, std::int32_t height) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (source_->lastSize() != std::pair{width, height}) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      queue_.waitUntil([] { return false; }, 20ms);
    }
    return true;
  }

  // Finds a test monitor by its top left corner. main_ is left out because a monitor may share its
  // origin. Returns 0 when nothing matches or the displays can't be listed, so callers assert a
  // non-zero id.
  std::uint32_t displayId(std::int32_t x, std::int32_t y) {
    auto displays = capture_->shareableDisplays();
    if (!displays) return 0;
    for (const auto& d : *displays) {
      if (d.x == x && d.y == y && d.id != main_.id) return d.id;
    }
    return 0;
  }

  // Declared before capturer_ and so destroyed after it: the capturer keeps a reference to the
  // queue, and its onError writes to errors_.
  ManualMainQueue queue_;
  std::vector<CaptureError> errors_;
  XDisplayPtr connection_;
  std::shared_ptr<X11DisplayCapture> capture_;
  std::shared_ptr<VideoSource> source_;
  std::shared_ptr<ScreenCapturer> capturer_;
  DisplayDescription main_;
};

TEST_F(ScreenCapturerTest, CapturesTheMainDisplayAtItsFullSize) {
  // Before any start the capturer already reports the main display's id.
  EXPECT_EQ(capturer_->displayID(), capture_->mainDisplayId());
  auto result = startAndWait(main_.id, 30);
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE(capturer_->running());
  EXPECT_EQ(capturer_->displayID(), main_.id);
  EXPECT_EQ(capturer_->frameRate(), 30);
  ASSERT_TRUE(waitForFrames(1));
  // The size is known only once a frame has arrived, hence the wait above. Frame and display sizes
  // agree as long as the display's longer side is within kSizeLimit; a larger one is scaled.
  EXPECT_EQ(source_->lastSize(), (std::pair{main_.width, main_.height}));
}

TEST_F(ScreenCapturerTest, AGoneDisplayFallsBackToTheFirstShareableOne) {
  // An id that no display is expected to have. Afterwards displayID() names the display really
  // captured, not the one asked for.
  auto result = startAndWait(0x12345, 15);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(capturer_->displayID(), main_.id);
  EXPECT_EQ(capturer_->frameRate(), 15);
}

TEST_F(ScreenCapturerTest, AnUnchangedScreenDeliversOnlyTheFirstFrame) {
  ASSERT_TRUE(startAndWait(main_.id, 60));
  ASSERT_TRUE(waitForFrames(1));
  auto after = source_->framesPushed();
  // At 60 frames a second, 600 ms spans 36 frame intervals, so a capture that resent an unchanged
  // picture would show up in the count.
  queue_.waitUntil([] { return false; }, 600ms);
  EXPECT_EQ(source_->framesPushed(), after);
}

// The X11 capture, keeping the rates streams are made with and the grab times of their frames.
class RecordingCapture final : public DisplayCapture {
 public:
  explicit RecordingCapture(std::shared_ptr<DisplayCapture> inner) : inner_(std::move(inner)) {}

  std::expected<std::vector<DisplayDescription>, CaptureError> shareableDisplays() override {
    return inner_->shareableDisplays();
  }
  std::uint32_t mainDisplayId() override { return inner_->mainDisplayId(); }
  // Notes the rate, then hands the inner capture a sink that notes the grab time before passing
  // the frame on. The wrapped sink holds a plain `this`, so this object must outlive the streams
  // it makes.
  std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
      ChangedHandler onChanged, StoppedHandler onStopped) override {
    {
      std::lock_guard lock(mutex_);
      rates_.push_back(configuration.frameRate);
    }
    return inner_->makeStream(
        display, configuration,
        [this, sink = std::move(sink)](const CapturedFrame& frame) {
          {
            std::lock_guard lock(mutex_);
            // Recorded before the frame is passed on, so once the video source has counted a frame
            // its grab time is in the list. The lock ends before the sink runs and is not held
            // while the frame is consumed.
            grabs_.push_back(std::chrono::nanoseconds(frame.timestampNs));
          }
          sink(frame);
        },
        std::move(onChanged), std::move(onStopped));
  }

  std::vector<std::int64_t> rates() {
    std::lock_guard lock(mutex_);
    return rates_;
  }
  // Returns a copy taken under the lock, because the capture thread may still be adding to the
  // list.
  std::vector<std::chrono::nanoseconds> grabs() {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

 private:
  std::shared_ptr<DisplayCapture> inner_;
  std::mutex mutex_;
  std::vector<std::int64_t> rates_;
  std::vector<std::chrono::nanoseconds> grabs_;
};

// Checked on the grab times the frames carry (the pacer's own), not on a clock of the test's.
TEST_F(ScreenCapturerTest, AChangingScreenDeliversFramesAtMostAtTheRequestedRate) {
  auto recording = std::make_shared<RecordingCapture>(capture_);
  // Replaces the fixture's capturer, which has not been started; TearDown then stops this one.
  capturer_ = ScreenCapturer::create(queue_, recording, source_);
  Painter painter(100, 100, 200, 150);
  ASSERT_TRUE(startAndWait(main_.id, 15));
  ASSERT_TRUE(waitForFrames(1));
  // Painting at about four times the requested rate leaves the pacing, and not a lack of changes,
  // to limit the frames.
  painter.paintContinuously(60);
  EXPECT_TRUE(waitForFrames(source_->framesPushed() + 10));
  painter.stopLoop();
  // A single entry also shows that one stream ran throughout, so the grab times below belong to
  // one pacer.
  EXPECT_EQ(recording->rates(), std::vector<std::int64_t>{15});
  // Each grab spends a frame interval of credit and may come half an interval early.
  const auto interval = std::chrono::nanoseconds(1s) / 15;
  const auto grabs = recording->grabs();
  ASSERT_GE(grabs.size(), 10u);
  for (std::size_t i = 1; i < grabs.size(); ++i) {
    // Measured from the first grab and not from the neighbour, so early grabs can't add up. With
    // 66.7 ms intervals, grab 1 may come 33.3 ms after the first, but grab 10 no sooner than 633.3
    // ms after it.
    EXPECT_GE(grabs[i] - grabs[0], static_cast<std::int64_t>(i) * interval - interval / 2) << i;
  }
}

TEST_F(ScreenCapturerTest, ACursorMoveCountsAsAChange) {
  ASSERT_TRUE(startAndWait(main_.id, 30));
  ASSERT_TRUE(waitForFrames(1));
  auto before = source_->framesPushed();
  // With the root window as destination the coordinates are absolute. No window is drawn to, so a
  // new frame can come only from the cursor's move.
  XWarpPointer(connection_.get(), 0, DefaultRootWindow(connection_.get()), 0, 0, 0, 0, 333, 444);
  XSync(connection_.get(), False);
  EXPECT_TRUE(waitForFrames(before + 1, 3s));
}

// A second RandR monitor on part of the screen: only changes inside it count, and frames
// have its size.
TEST_F(ScreenCapturerTest, CapturesOneMonitorAndIgnoresChangesElsewhere) {
  // The rectangle reaches from 1280,600 to 1920,1080, so the screen must be at least that large
  // for it to fit.
  ScopedMonitor monitor(connection_.get(), "OMBREL-CAPTURE-TEST", 1280, 600, 640, 480, false);
  auto displays = capture_->shareableDisplays();
  ASSERT_TRUE(displays);
  auto it = std::find_if(displays->begin(), displays->end(),
                         [](const auto& d) { return d.x == 1280 && d.y == 600; });
  ASSERT_NE(it, displays->end());
  ASSERT_TRUE(startAndWait(it->id, 30));
  EXPECT_EQ(capturer_->displayID(), it->id);
  ASSERT_TRUE(waitForFrames(1));
  EXPECT_EQ(source_->lastSize(), (std::pair{640, 480}));

  // Covers 10 to 110 on both axes, well clear of the monitor, and keeps changing during the 400 ms
  // wait, which spans 12 frame intervals at 30 a second.
  Painter outside(10, 10, 100, 100);
  outside.paintContinuously(30);
  auto before = source_->framesPushed();
  queue_.waitUntil([] { return false; }, 400ms);
  outside.stopLoop();
  EXPECT_EQ(source_->framesPushed(), before);

  Painter inside(1300, 650, 50, 50);
  inside.paint();
  EXPECT_TRUE(waitForFrames(before + 1, 3s));
}

// Input maps onto the monitor's rectangle as it is now; the picture must show that rectangle.
TEST_F(ScreenCapturerTest, AMonitorThatMovesAndShrinksIsCapturedWhereItIsNow) {
  ScopedMonitor monitor(connection_.get(), "OMBREL-CAPTURE-TEST", 1280, 600, 640, 480, false);
  const auto id = displayId(1280, 600);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(startAndWait(id, 30));
  ASSERT_TRUE(waitForSize(640, 480));
  monitor.moveTo(100, 100, 320, 240);
  // Frames of the new size can come only from a stream made again for the new rectangle.
  ASSERT_TRUE(waitForSize(320, 240));
  EXPECT_TRUE(capturer_->running());
  EXPECT_EQ(capturer_->displayID(), id);
  // Only the new rectangle's changes count now.
  auto before = source_->framesPushed();
  // The window lies inside the new rectangle and outside the old one, so the frame it causes
  // proves the position, which the size alone would not.
  Painter inside(150, 150, 50, 50);
  inside.paint();
  EXPECT_TRUE(waitForFrames(before + 1, 3s));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ScreenCapturerTest, AMonitorThatGoesAwayEndsTheCaptureWithAnError) {
  // Held in an optional so that the monitor can be removed in the middle of the test.
  std::optional<ScopedMonitor> monitor;
  monitor.emplace(connection_.get(), "OMBREL-CAPTURE-TEST", 1280, 600, 640, 480, false);
  const auto id = displayId(1280, 600);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(startAndWait(id, 30));
  ASSERT_TRUE(waitForFrames(1));
  monitor.reset();
  ASSERT_TRUE(queue_.waitUntil([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_.front().domain, "X11");
  // This text and the X11 domain come from the stream's own report. A display found missing while
  // the capturer starts again gives the capturer's own error instead, checked further down with
  // the scripted capture.
  EXPECT_EQ(errors_.front().description, "the display is gone");
}

TEST_F(ScreenCapturerTest, AScreenThatShrinksAndGrowsAgainIsCapturedAtEachSize) {
  ASSERT_TRUE(startAndWait(main_.id, 30));
  ASSERT_TRUE(waitForSize(main_.width, main_.height));
  {
    // The original size returns when this leaves its scope, which the wait after the block relies
    // on.
    ScopedScreenSize smaller(connection_.get(), 1024, 768);
    ASSERT_TRUE(smaller);
    EXPECT_TRUE(waitForSize(1024, 768));
  }
  EXPECT_TRUE(waitForSize(main_.width, main_.height));
  EXPECT_EQ(capturer_->displayID(), main_.id);
  EXPECT_TRUE(errors_.empty());
}

// True once the capture thread sits in poll(), where Xlib waits for the server to answer (between
// frames it waits on a condition variable instead).
bool captureThreadWaitsForTheServer() {
  // Passing an error code keeps the iterator's constructor from throwing; if the directory can't
  // be opened the loop has no entries and the answer is false.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread's name; this one has 14 and so is compared
    // whole.
    if (name != "ombrel.capture") continue;
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    // For a thread that is running, the kernel writes a word here and not a number. The read then
    // fails, neither call matches and the answer is false.
    call >> number;
    return number == SYS_poll || number == SYS_ppoll;
  }
  return false;
}

// The screen shrinks while the capture waits for the server (held here by a server grab), so
// its next grab asks for a rectangle the root window no longer has, before it has read the
// change. The server refuses that grab: the capture ends with an error, the process carries on.
TEST_F(ScreenCapturerTest, AGrabTheServerRefusesEndsTheCaptureAndNotTheProcess) {
  // Partly off the smaller screen to come.
  ScopedMonitor monitor(connection_.get(), "OMBREL-CAPTURE-TEST", 800, 500, 640, 480, false);
  const auto id = displayId(800, 500);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(startAndWait(id, 60));
  ASSERT_TRUE(waitForFrames(1));
  Display* d = connection_.get();
  // From here the server handles requests from this connection alone, so the capture thread's next
  // request stays unanswered until the ungrab.
  XGrabServer(d);
  // A cursor move into the monitor (and the smaller screen, which would pull it in) makes the
  // capture grab as soon as the server answers it.
  XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 900, 600);
  XSync(d, False);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The screen may shrink only once the capture thread is waiting; otherwise it could read the
  // size change first and start again in the ordinary way.
  while (!captureThreadWaitsForTheServer() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  {
    // The resize goes over the grabbing connection, so the server carries it out while the capture
    // is held. Ungrabbing only afterwards makes sure the held request meets the smaller screen.
    ScopedScreenSize smaller(d, 1024, 768);
    XUngrabServer(d);
    XSync(d, False);
    EXPECT_TRUE(smaller);
    // Waits inside the block because leaving it restores the larger screen, on which the monitor's
    // rectangle would be valid again.
    ASSERT_TRUE(queue_.waitUntil([&] { return !errors_.empty(); }));
  }
  EXPECT_EQ(errors_.front().domain, "X11");
}

// A server that cannot map the segment (a forwarded display, another IPC namespace) refuses
// only the attach itself; the capture then grabs through the connection, with the same pixels.
TEST_F(ScreenCapturerTest, GrabsThePixelsWithAndWithoutSharedMemory) {
  struct Case {
    const char* name;
    bool hidden;
  };
  Painter painter(100, 100, 200, 150);
  unsigned long color = 0x3060a0;
  for (auto c : {Case{"shared", false}, Case{"through the connection", true}}) {
    SCOPED_TRACE(c.name);
    X11DisplayCapture capture({}, {.hideSharedMemoryFromServer = c.hidden});
    // Written on the capture thread and read by the test's loop.
    std::atomic<std::uint32_t> seen{0};
    auto made = capture.makeStream(
        main_, {main_.width, main_.height, 30, false},
        [&](const CapturedFrame& frame) {
          // Row 150, column 150 at four bytes a pixel, which is inside the painter's window.
          const auto* pixel = frame.bgrx + 150 * frame.stride + 150 * 4;
          // The bytes come as blue, green, red, so blue goes lowest to match the X colour. The
          // first fill is 0x3161a1 and arrives as a1, 61, 31.
          seen = static_cast<std::uint32_t>(pixel[0] | pixel[1] << 8 | pixel[2] << 16);
        },
        {}, {});
    ASSERT_TRUE(made);
    auto& stream = *made;
    ASSERT_TRUE(stream->start());
    EXPECT_EQ(X11DisplayCapture::unsharedStreams(), c.hidden ? 1 : 0);
    // A new colour for each case, so a pixel left from the shared-memory case can't satisfy the
    // second one.
    painter.fill(color += 0x010101);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen != color && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen, color);
    stream->stop();
  }
  EXPECT_EQ(X11DisplayCapture::unsharedStreams(), 0);

  // And the capturer on top of it runs as ever.
  capture_ = std::make_shared<X11DisplayCapture>(
      std::string{}, X11CaptureOptions{.hideSharedMemoryFromServer = true});
  capturer_ = ScreenCapturer::create(queue_, capture_, source_);
  ASSERT_TRUE(startAndWait(main_.id, 30));
  EXPECT_TRUE(waitForSize(main_.width, main_.height));
}

TEST_F(ScreenCapturerTest, OfTwoQuickStartsOnlyTheSecondRuns) {
  ScopedMonitor monitor(connection_.get(), "OMBREL-CAPTURE-TEST", 0, 0, 320, 240, false);
  auto displays = capture_->shareableDisplays();
  ASSERT_TRUE(displays && displays->size() == 2);
  // The order of the two displays isn't assumed; the one that isn't main_ is picked.
  auto second = displays->at(0).id == main_.id ? displays->at(1) : displays->at(0);
  std::optional<StartResult> first, last;
  capturer_->start(main_.id, 30, [&](StartResult r) { first = r; });
  // Called before the queue has run, so the first start is overtaken before it can resume there.
  // It still completes, and without error.
  capturer_->start(second.id, 15, [&](StartResult r) { last = r; });
  ASSERT_TRUE(queue_.waitUntil([&] { return first && last; }));
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*last);
  EXPECT_EQ(X11DisplayCapture::runningStreams(), 1);
  EXPECT_EQ(capturer_->displayID(), second.id);
  EXPECT_EQ(capturer_->frameRate(), 15);
}

TEST_F(ScreenCapturerTest, AStopDuringAStartLeavesNothingRunning) {
  std::optional<StartResult> result;
  bool stopped = false;
  auto generation = capturer_->generation();
  capturer_->start(main_.id, 30, [&](StartResult r) { result = r; });
  capturer_->stop([&] { stopped = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return result && stopped; }));
  EXPECT_TRUE(*result);
  EXPECT_FALSE(capturer_->running());
  EXPECT_EQ(X11DisplayCapture::runningStreams(), 0);
  // The start and the stop each count one generation.
  EXPECT_EQ(capturer_->generation(), generation + 2);
}

TEST_F(ScreenCapturerTest, StopWhenStoppedOnlyCountsAGeneration) {
  bool stopped = false;
  // `done` runs even when there is no stream to stop, so callers can wait for it without checking
  // running() first.
  capturer_->stop([&] { stopped = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return stopped; }));
  EXPECT_EQ(capturer_->generation(), 1);
  EXPECT_FALSE(capturer_->running());
}

TEST_F(ScreenCapturerTest, ASecondCaptureOfTheSameDisplayWorksAfterTheFirstEnds) {
  ASSERT_TRUE(startAndWait(main_.id, 30));
  ASSERT_TRUE(waitForFrames(1));
  bool stopped = false;
  capturer_->stop([&] { stopped = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return stopped; }));
  auto other = ScreenCapturer::create(queue_, capture_, source_);
  std::optional<StartResult> result;
  other->start(main_.id, 30, [&](StartResult r) { result = r; });
  ASSERT_TRUE(queue_.waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  auto before = source_->framesPushed();
  EXPECT_TRUE(waitForFrames(before + 1));
  // Has to be reset, or the wait below would end at once on the first stop's value. This capturer
  // is stopped here because TearDown stops only the fixture's own.
  stopped = false;
  other->stop([&] { stopped = true; });
  ASSERT_TRUE(queue_.waitUntil([&] { return stopped; }));
}

// A private X server with a 5K screen, for the scaling path.
class PrivateXServer {
 public:
  // Xvfb now and then gives up on the display number it picked; a few tries cover that.
  PrivateXServer(int width, int height) {
    // An empty name_ marks a failed launch, so the loop ends at the first server that answers, and
    // after three failures the test finds the name still empty.
    for (int attempt = 0; attempt < 3 && name_.empty(); ++attempt) launch(width, height);
  }
  ~PrivateXServer() { reap(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  // Starts Xvfb with the write end of a pipe. With -displayfd the server picks a free display
  // number and writes it, followed by a newline, once it is ready. name_ is set only after a
  // connection to that display has worked.
  void launch(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "+extension",
             "RANDR", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      // Reached only when Xvfb could not be run. _exit ends the child without the parent's exit
      // handlers and without flushing its copied buffers.
      _exit(127);
    }
    // Unless the parent closes its own write end, the read below would never see the end of the
    // pipe when the child dies early, and would wait forever.
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty() && openXDisplay(":" + number)) {
      name_ = ":" + number;
      return;
    }
    reap();
  }
  void reap() {
    // Guards against -1, left by a failed fork or an earlier reap: kill() with -1 would signal
    // every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits for the server to exit and collects it, so no zombie stays behind.
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string name_;
};

TEST(ScreenCapturer5K, AFiveKDisplayIsCapturedAt3840By2160) {
  // Declared first so that the server outlives the capture and the capturer connected to it. The
  // longer side is over the limit, so both sides scale by 0.75.
  PrivateXServer server(5120, 2880);
  ASSERT_FALSE(server.name().empty());
  ManualMainQueue queue;
  auto capture = std::make_shared<X11DisplayCapture>(server.name());
  auto source = std::make_shared<VideoSource>();
  auto capturer = ScreenCapturer::create(queue, capture, source);
  std::optional<StartResult> result;
  capturer->start(capture->mainDisplayId(), 30, [&](StartResult r) { result = r; });
  ASSERT_TRUE(queue.waitUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(*result) << result->error().domain << " " << result->error().code << ": "
                       << result->error().description;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (source->framesPushed() == 0 && std::chrono::steady_clock::now() < deadline) {
    queue.waitUntil([] { return false; }, 20ms);
  }
  EXPECT_EQ(source->lastSize(), (std::pair{3840, 2160}));
  bool stopped = false;
  capturer->stop([&] { stopped = true; });
  ASSERT_TRUE(queue.waitUntil([&] { return stopped; }));
}

TEST(ScreenCapturerErrors, AnUnreachableXServerFailsTheStart) {
  ManualMainQueue queue;
  auto capturer = ScreenCapturer::create(queue, std::make_shared<X11DisplayCapture>(":9999"),
                                         std::make_shared<VideoSource>());
  // With no server to ask for its main display, the id stays 0.
  EXPECT_EQ(capturer->displayID(), 0u);
  std::optional<StartResult> result;
  capturer->start(1, 30, [&](StartResult r) { result = r; });
  ASSERT_TRUE(queue.waitUntil([&] { return result.has_value(); }));
  // The failure arrives through the start's completion; error() may be read only once the result
  // is known to hold no value.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().domain, "X11");
  EXPECT_FALSE(capturer->running());
}

// A capture service whose streams do what the test says.
class ScriptedCapture : public DisplayCapture {
 public:
  std::vector<DisplayDescription> displays;
  // Handlers and displays are kept in the order the streams were made, so index 0 belongs to the
  // first stream and index 1 to the one that replaced it. A test makes a stream report by calling
  // its handler.
  std::vector<ChangedHandler> changeHandlers;
  std::vector<StoppedHandler> stopHandlers;
  std::vector<DisplayDescription> made;

  std::expected<std::vector<DisplayDescription>, CaptureError> shareableDisplays() override {
    // The capturer asks on its worker thread while a test may be editing the list, so both sides
    // take this lock and the caller gets a copy.
    std::lock_guard lock(mutex);
    return displays;
  }
  std::uint32_t mainDisplayId() override { return 1; }
  std::expected<std::unique_ptr<DisplayStream>, CaptureError> makeStream(
      const DisplayDescription& display, const StreamConfiguration&, FrameSink,
      ChangedHandler onChanged, StoppedHandler onStopped) override {
    std::lock_guard lock(mutex);
    made.push_back(display);
    changeHandlers.push_back(std::move(onChanged));
    stopHandlers.push_back(std::move(onStopped));
    // The frame sink is dropped, so these streams start at once and deliver no frames.
    return std::make_unique<Stream>();
  }
  std::mutex mutex;

 private:
  struct Stream : DisplayStream {
    std::expected<void, CaptureError> start() override { return {}; }
    void stop() override {}
  };
};

TEST(ScreenCapturerErrors, NoDisplayAtAllFailsWithTheCapturersOwnError) {
  ManualMainQueue queue;
  // The list is left empty, so the service answers successfully with no displays and the error has
  // to come from the capturer.
  auto capture = std::make_shared<ScriptedCapture>();
  auto capturer = ScreenCapturer::create(queue, capture, std::make_shared<VideoSource>());
  std::optional<StartResult> result;
  capturer->start(1, 30, [&](StartResult r) { result = r; });
  ASSERT_TRUE(queue.waitUntil([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), (CaptureError{"Ombrel", 1, "No display to capture"}));
}

TEST(ScreenCapturerErrors, OnlyTheRunningStreamReportsStoppingByItself) {
  ManualMainQueue queue;
  auto capture = std::make_shared<ScriptedCapture>();
  capture->displays = {{1, "one", 0, 0, 100, 100, true}};
  auto capturer = ScreenCapturer::create(queue, capture, std::make_shared<VideoSource>());
  std::vector<CaptureError> errors;
  capturer->onError = [&](const CaptureError& e) { errors.push_back(e); };
  int done = 0;
  capturer->start(1, 30, [&](StartResult) { ++done; });
  ASSERT_TRUE(queue.waitUntil([&] { return done == 1; }));
  // Starting again on the same display still makes a new stream, which gives the old and the new
  // stop handler that the test compares.
  capturer->start(1, 30, [&](StartResult) { ++done; });
  ASSERT_TRUE(queue.waitUntil([&] { return done == 2; }));
  ASSERT_EQ(capture->stopHandlers.size(), 2u);
  // The replaced stream's report is ignored; the running one's reaches onError once.
  capture->stopHandlers[0]({"X11", 9, "old"});
  // Called after the old stream's handler, so if that report were let through it would be seen as
  // well and the count would not be 1.
  capture->stopHandlers[1]({"X11", 9, "current"});
  queue.waitUntil([&] { return !errors.empty(); }, 2s);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].description, "current");
}

TEST(ScreenCapturerErrors, AChangedDisplayIsCapturedAgainAndAGoneOneEndsWithAnError) {
  ManualMainQueue queue;
  auto capture = std::make_shared<ScriptedCapture>();
  capture->displays = {{1, "one", 0, 0, 100, 100, true}, {2, "two", 100, 0, 100, 100, false}};
  auto capturer = ScreenCapturer::create(queue, capture, std::make_shared<VideoSource>());
  std::vector<CaptureError> errors;
  capturer->onError = [&](const CaptureError& e) { errors.push_back(e); };
  std::optional<StartResult> started;
  capturer->start(2, 30, [&](StartResult r) { started = r; });
  ASSERT_TRUE(queue.waitUntil([&] { return started.has_value(); }));
  ASSERT_TRUE(*started);

  // Moved: a new stream on its new rectangle.
  {
    std::lock_guard lock(capture->mutex);
    capture->displays[1].x = 300;
  }
  capture->changeHandlers[0]();
  ASSERT_TRUE(queue.waitUntil([&] { return capturer->running() && capture->made.size() == 2; }));
  // The new stream was made from a fresh list of displays, not from the description the first
  // start used.
  EXPECT_EQ(capture->made[1].x, 300);
  EXPECT_EQ(capturer->displayID(), 2u);
  // A replaced stream's report changes nothing.
  capture->changeHandlers[0]();
  // Nothing is expected to happen, so the queue gets 200 ms in which a wrong restart would show as
  // a third stream.
  queue.waitUntil([] { return false; }, 200ms);
  EXPECT_EQ(capture->made.size(), 2u);
  EXPECT_TRUE(errors.empty());

  // Gone by the time the capture starts again: an error, not the first display instead.
  {
    std::lock_guard lock(capture->mutex);
    // Removes display 2 and leaves display 1, which an ordinary start would fall back to. The
    // restart must fail instead, since the viewer would otherwise suddenly see another display.
    capture->displays.pop_back();
  }
  capture->changeHandlers[1]();
  ASSERT_TRUE(queue.waitUntil([&] { return !errors.empty(); }));
  // Code 2 sets a display lost during a restart apart from code 1, which means there was no
  // display to capture at all.
  EXPECT_EQ(errors[0], (CaptureError{"Ombrel", 2, "The display is gone"}));
  EXPECT_EQ(capture->made.size(), 2u);
  EXPECT_FALSE(capturer->running());
}

}  // namespace
}  // namespace ombrel
