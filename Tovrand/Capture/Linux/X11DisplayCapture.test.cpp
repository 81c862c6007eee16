// The stream's persistent frame, updated only where the screen changed and with the cursor drawn
// in its own rectangle, against a whole grab of the test run's Xvfb.
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"

// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/convert.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "Tovrand/Capture/CursorOverlay.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "TovrandKit/Testing/RequiredServices.h"
#include "TovrandRTC/Video/I420Canvas.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// The expected screen in the two forms the stream's output is checked in: raw frame bytes against
// latest_, and separate Y, U and V planes against canvas_.
struct Picture {
  std::vector<std::uint8_t> bgrx;
  std::vector<std::uint8_t> y, u, v;
};

// The test draws and takes its reference over connection_, while the stream grabs over a
// connection of its own. Frames arrive on the capture thread, so the two meet only in latest_ and
// canvas_, under mutex_.
class X11DisplayCaptureFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    OMBREL_NEEDS_DISPLAY();
    connection_ = openXDisplay();
    ASSERT_TRUE(connection_);
    Display* d = connection_.get();
    width_ = DisplayWidth(d, DefaultScreen(d));
    height_ = DisplayHeight(d, DefaultScreen(d));
    XSetWindowAttributes attributes{};
    // Keeps a window manager from moving or framing the window, so its origin stays at 50,40 and
    // window coordinates turn into screen coordinates by adding that.
    attributes.override_redirect = True;
    attributes.background_pixel = 0x204060;
    window_ =
        XCreateWindow(d, DefaultRootWindow(d), 50, 40, 400, 300, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    gc_ = XCreateGC(d, window_, 0, nullptr);
    XMapRaised(d, window_);
    // The window covers 50 to 449 across and 40 to 339 down. Starting the pointer outside it keeps
    // the cursor away from the first patches.
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 700, 500);
    XSync(d, False);
  }
  void TearDown() override {
    // stop() joins the capture thread. This must come before the members go: mutex_, latest_ and
    // canvas_ are declared after stream_ and so are destroyed before it, while the sink still uses
    // them.
    if (stream_) stream_->stop();
    // gtest runs TearDown even when SetUp ended early, so there may be no connection to clean up.
    if (!connection_) return;
    XFreeGC(connection_.get(), gc_);
    XDestroyWindow(connection_.get(), window_);
    XSync(connection_.get(), False);
  }

  void startStream() {
    auto displays = capture_.shareableDisplays();
    ASSERT_TRUE(displays && !displays->empty());
    const auto whole = displays->front();
    // reference() grabs the root window from 0,0, which compares with the stream only if the first
    // display is as wide as the screen.
    ASSERT_EQ(whole.width, width_);
    // Asking for the display's own size leaves the stream's scaling buffer empty, so the sink gets
    // the persistent frame itself and can be compared byte for byte.
    auto made = capture_.makeStream(
        whole, {width_, height_, 60, true},
        [this](const CapturedFrame& frame) {
          std::lock_guard lock(mutex_);
          // Copied, because the frame points into the stream's own image, which later grabs
          // overwrite.
          latest_.assign(frame.bgrx,
                         frame.bgrx + static_cast<std::ptrdiff_t>(frame.stride) * frame.height);
          canvas_.update(frame);
        },
        {}, {});
    ASSERT_TRUE(made);
    stream_ = std::move(*made);
    ASSERT_TRUE(stream_->start());
  }

  // Coordinates are the window's: a fill at 104,36 lands on screen pixel 154,76. The XSync returns
  // once the server has handled the drawing.
  void fill(unsigned long color, int x, int y, int w, int h) {
    XSetForeground(connection_.get(), gc_, color);
    XFillRectangle(connection_.get(), window_, gc_, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(connection_.get(), False);
  }

  // What the stream must deliver now: the whole screen, with the cursor drawn where it is.
  Picture reference() {
    Display* d = connection_.get();
    Picture p;
    // The grab leaves out the pointer's image, so the cursor is drawn in separately below.
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    p.bgrx.assign(image->data,
                  image->data + static_cast<std::ptrdiff_t>(image->bytes_per_line) * height_);
    // Kept aside because XDestroyImage frees the image it is read from.
    const auto stride = image->bytes_per_line;
    XDestroyImage(image);
    XMemoryPtr<XFixesCursorImage> cursor(XFixesGetCursorImage(d));
    if (cursor) {
      CursorImage c{cursor->width, cursor->height, cursor->xhot, cursor->yhot, {}};
      for (int i = 0; i < cursor->width * cursor->height; ++i) {
        c.argb.push_back(static_cast<std::uint32_t>(cursor->pixels[i]));
      }
      // A new overlay has nothing to lift. Drawing with the same class as the stream makes the
      // check one of where the cursor is drawn and what is restored beneath it, not of blending.
      CursorOverlay overlay;
      (void)overlay.draw(p.bgrx.data(), stride, width_, height_, c, cursor->x, cursor->y);
    }
    // Chroma planes are halved in each direction, rounding up: a width of 5 needs (5 + 1) / 2 = 3
    // samples.
    const auto chroma = static_cast<std::size_t>((width_ + 1) / 2) * ((height_ + 1) / 2);
    p.y.resize(static_cast<std::size_t>(width_) * height_);
    p.u.resize(chroma);
    p.v.resize(chroma);
    libyuv::ARGBToI420(p.bgrx.data(), stride, p.y.data(), width_, p.u.data(), (width_ + 1) / 2,
                       p.v.data(), (width_ + 1) / 2, width_, height_);
    return p;
  }

  // The stream catches up with the screen: its frame and its converted picture equal those of
  // a whole grab.
  bool settlesOn(const Picture& wanted) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // The inner block releases the lock before the sleep; otherwise the sink would wait out
        // the pause too.
        std::lock_guard lock(mutex_);
        // The order matters: before the first frame latest_ is empty and the test ends here, so
        // std::equal does not read canvas planes for a picture that has not arrived.
        if (latest_ == wanted.bgrx && canvas_.width() == width_ &&
            std::equal(wanted.y.begin(), wanted.y.end(), canvas_.y()) &&
            std::equal(wanted.u.begin(), wanted.u.end(), canvas_.u()) &&
            std::equal(wanted.v.begin(), wanted.v.end(), canvas_.v())) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mutex_);
    std::size_t differing = 0, first = SIZE_MAX;
    // Bounded by the shorter buffer, since latest_ is still empty if no frame ever came.
    for (std::size_t i = 0; i < std::min(latest_.size(), wanted.bgrx.size()); ++i) {
      if (latest_[i] == wanted.bgrx[i]) continue;
      if (first == SIZE_MAX) first = i;
      ++differing;
    }
    // Turns a byte index into a position, at four bytes a pixel: on a screen 1280 wide, byte 5130
    // is pixel 1282, printed as 2,1 byte 2.
    ADD_FAILURE() << "frame bytes " << latest_.size() << " vs " << wanted.bgrx.size() << ", "
                  << differing << " differ, first at pixel " << (first / 4) % width_ << ","
                  << (first / 4) / width_ << " byte " << first % 4;
    return false;
  }

  XDisplayPtr connection_;
  X11DisplayCapture capture_;
  int width_ = 0;
  int height_ = 0;
  Window window_ = 0;
  GC gc_ = nullptr;
  std::unique_ptr<DisplayStream> stream_;
  std::mutex mutex_;
  std::vector<std::uint8_t> latest_;
  I420Canvas canvas_;
};

TEST_F(X11DisplayCaptureFrames, TheFrameFollowsWhatChangedAndWhereTheCursorIs) {
  startStream();
  Display* d = connection_.get();
  // A cursor of its own: the font's, through the installed cursor theme, may be animated (as
  // Adwaita's watch is), and a frame that keeps changing never settles on one grab.
  static constexpr unsigned char kShape[] = {0xFF, 0x81, 0xBD, 0xA5, 0xA5, 0xBD, 0x81, 0xFF};
  static constexpr unsigned char kMask[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Pixmap shape = XCreateBitmapFromData(d, window_, reinterpret_cast<const char*>(kShape), 8, 8);
  Pixmap mask = XCreateBitmapFromData(d, window_, reinterpret_cast<const char*>(kMask), 8, 8);
  XColor black{}, white{};
  white.red = white.green = white.blue = 0xFFFF;
  // The hot spot is 3,3, so with the pointer at 155,76 the 8 by 8 image covers 152 to 159 across
  // and 73 to 80 down.
  Cursor box = XCreatePixmapCursor(d, shape, mask, &black, &white, 3, 3);
  // The pixmaps may be freed as soon as the cursor has been created from them.
  XFreePixmap(d, shape);
  XFreePixmap(d, mask);
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  // One stream runs through all the steps, so each builds on the frame and pointer position the
  // last one left. The warp to 153,75 lands on the second patch, which starts at screen 151,73;
  // the single pixel then painted at 154,76 lies beside the hot spot, so the stream has to lift
  // the cursor, grab and draw it again.
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"patches at odd places",
       [&] {
         // Lands on screen pixel 63,47, whose chroma sample is shared with its neighbours from
         // 62,46 on, so one changed pixel affects the colour of a 2 by 2 block.
         fill(0xFF0000, 13, 7, 1, 1);
         fill(0x00FF00, 101, 33, 37, 19);
         fill(0x0000FF, 377, 281, 23, 19);
       }},
      {"the pointer warped onto a patch",
       [&] { XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 153, 75); }},
      {"a pixel painted under the cursor", [&] { fill(0xFFFF00, 104, 36, 1, 1); }},
      {"the pointer moved by XTEST", [&] { XTestFakeMotionEvent(d, -1, 155, 76, CurrentTime); }},
      {"the cursor changed shape", [&] { XDefineCursor(d, window_, box); }},
      {"the pointer left the window", [&] { XTestFakeMotionEvent(d, -1, 900, 600, CurrentTime); }},
      {"a caret blinks twice",
       [&] {
         // The stream may miss the states in between; only the last fill has to show in the
         // settled frame.
         fill(0x000000, 201, 101, 2, 17);
         fill(0x204060, 201, 101, 2, 17);
         fill(0x000000, 201, 101, 2, 17);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    XSync(d, False);
    // The reference is taken once, before the polling starts, so the screen must hold still until
    // the stream catches up. EXPECT rather than ASSERT lets the later steps run after a mismatch.
    EXPECT_TRUE(settlesOn(reference()));
  }
  XUndefineCursor(d, window_);
  XFreeCursor(d, box);
}

}  // namespace
}  // namespace ombrel
