#include "Tovrand/Capture/Linux/X11DisplayCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/scale_argb.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Tovrand/Displays/Linux/X11DisplayList.h"
#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {

namespace {

std::atomic<int> running{0};
std::atomic<int> unshared{0};

CaptureError x11Error(std::int64_t code, std::string description) {
  return {"X11", code, std::move(description)};
}

bool hasShm(Display* display) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  return XShmQueryExtension(display) && XShmQueryVersion(display, &major, &minor, &pixmaps);
}

std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class X11DisplayStream final : public DisplayStream {
 public:
  X11DisplayStream(std::string displayName, X11CaptureOptions options, DisplayDescription display,
                   StreamConfiguration configuration, DisplayCapture::FrameSink sink,
                   DisplayCapture::ChangedHandler onChanged,
                   DisplayCapture::StoppedHandler onStopped)
      : displayName_(std::move(displayName)),
        options_(options),
        display_(std::move(display)),
        configuration_(configuration),
        sink_(std::move(sink)),
        onChanged_(std::move(onChanged)),
        onStopped_(std::move(onStopped)) {}

  ~X11DisplayStream() override { stop(); }

  std::expected<void, CaptureError> start() override {
    if (thread_.joinable()) return {};
    connection_ = openXDisplay(displayName_);
    if (!connection_) return std::unexpected(x11Error(1, "cannot open the X display"));
    Display* x = connection_.get();
    if (!hasShm(x)) return fail(2, "the X server offers no shared-memory grabs");
    int damageError = 0, fixesError = 0, rrError = 0;
    if (!XDamageQueryExtension(x, &damageEvent_, &damageError)) {
      return fail(3, "the X server offers no damage reports");
    }
    if (!XFixesQueryExtension(x, &fixesEvent_, &fixesError)) {
      return fail(4, "the X server offers no cursor images");
    }
    hasRandr_ = XRRQueryExtension(x, &rrEvent_, &rrError);
    root_ = DefaultRootWindow(x);
    if (display_.width <= 0 || display_.height <= 0 || !insideRoot()) {
      return fail(5, "the display is not on the screen");
    }
    if (auto prepared = prepareImage(); !prepared) return fail(prepared.error());
    // Monitors come and go with a ConfigureNotify of the root window; outputs, CRTCs and the
    // screen size with RandR events.
    XSelectInput(x, root_, StructureNotifyMask);
    if (hasRandr_) {
      XRRSelectInput(x, root_,
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    {
      X11ErrorTrap trap(x);
      damage_ = XDamageCreate(x, root_, XDamageReportNonEmpty);
      region_ = XFixesCreateRegion(x, nullptr, 0);
      if (auto error = trap.check()) {
        return fail(10, "the X server refused to report damage: " + error->description);
      }
    }
    list_ = std::make_unique<X11DisplayList>(x);
    if (configuration_.width != display_.width || configuration_.height != display_.height) {
      scaled_.resize(static_cast<std::size_t>(configuration_.width) * configuration_.height * 4);
    }
    stop_ = false;
    ++running;
    if (!attached_) ++unshared;
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
      --running;
      if (!attached_) --unshared;
    }
    release();
  }

 private:
  std::unexpected<CaptureError> fail(std::int64_t code, std::string description) {
    return fail(x11Error(code, std::move(description)));
  }
  std::unexpected<CaptureError> fail(CaptureError error) {
    release();
    return std::unexpected(std::move(error));
  }

  // The image the grabs fill: in a segment shared with the server when it can attach it,
  // otherwise in memory of ours that XGetImage fills through the connection.
  std::expected<void, CaptureError> prepareImage() {
    Display* x = connection_.get();
    const int screen = DefaultScreen(x);
    Visual* visual = DefaultVisual(x, screen);
    const auto depth = static_cast<unsigned>(DefaultDepth(x, screen));
    const auto width = static_cast<unsigned>(display_.width);
    const auto height = static_cast<unsigned>(display_.height);
    image_ = XShmCreateImage(x, visual, depth, ZPixmap, nullptr, &shm_, width, height);
    if (!image_ || image_->bits_per_pixel != 32) {
      return std::unexpected(x11Error(6, "the screen is not 32 bits per pixel"));
    }
    shm_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
               IPC_CREAT | 0600);
    if (shm_.shmid < 0) return std::unexpected(x11Error(7, "no shared memory for the grab"));
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with the last detach, even on a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return std::unexpected(x11Error(7, "no shared memory for the grab"));
    }
    shm_.readOnly = False;
    // The server maps the segment only when it handles the attach; a server that cannot see it
    // answers with an error then, whatever the extension query said before.
    XShmSegmentInfo offered = shm_;
    if (options_.hideSharedMemoryFromServer) offered.shmid = vanishedSegment();
    X11ErrorTrap trap(x);
    const bool sent = XShmAttach(x, &offered);
    shm_.shmseg = offered.shmseg;
    const auto error = trap.check();
    if (sent && !error) {
      attached_ = true;
      return {};
    }
    Logger{"capture"}.notice("the X server cannot map shared memory (" +
                             (error ? error->description : std::string("not sent")) +
                             "): grabbing through the connection");
    releaseImage();
    image_ = XCreateImage(x, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    if (!image_ || image_->bits_per_pixel != 32) {
      return std::unexpected(x11Error(6, "the screen is not 32 bits per pixel"));
    }
    pixels_.assign(static_cast<std::size_t>(image_->bytes_per_line) * height, 0);
    image_->data = pixels_.data();
    return {};
  }

  // The id of a segment that no longer exists, as the server of a forwarded display sees ours.
  static int vanishedSegment() {
    const int id = shmget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    return id;
  }

  // Fills image_ with the display's rectangle; the X error when the server refused.
  std::optional<X11Error> grab() {
    Display* x = connection_.get();
    X11ErrorTrap trap(x);
    if (attached_) {
      XShmGetImage(x, root_, image_, display_.x, display_.y, AllPlanes);
    } else {
      XGetSubImage(x, root_, display_.x, display_.y, static_cast<unsigned>(display_.width),
                   static_cast<unsigned>(display_.height), AllPlanes, ZPixmap, image_, 0, 0);
    }
    return trap.check();
  }

  // Reads the monitor again. True when the stream has ended because the monitor changed (its
  // owner starts a new one) or is gone or off the screen (an error).
  bool endedByDisplayChange() {
    auto now = list_->display(display_.id);
    if (!now) {
      if (onStopped_) onStopped_(x11Error(11, "the display is gone"));
      return true;
    }
    if (now->x != display_.x || now->y != display_.y || now->width != display_.width ||
        now->height != display_.height) {
      if (onChanged_) onChanged_();
      return true;
    }
    if (!insideRoot()) {
      if (onStopped_) onStopped_(x11Error(9, "the display left the screen"));
      return true;
    }
    return false;
  }

  void release() {
    Display* x = connection_.get();
    if (x) {
      X11ErrorTrap trap(x);  // what the server refuses now is gone with the connection anyway
      if (region_) XFixesDestroyRegion(x, region_);
      if (damage_) XDamageDestroy(x, damage_);
      if (attached_) XShmDetach(x, &shm_);
      (void)trap.check();
    }
    region_ = 0;
    damage_ = 0;
    list_.reset();
    releaseImage();
    connection_.reset();
  }

  void releaseImage() {
    attached_ = false;
    if (image_) {
      image_->data = nullptr;  // the segment or pixels_ hold the pixels, not Xlib
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_ = {};
    pixels_.clear();
  }

  bool insideRoot() {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(connection_.get(), root_, &root, &x, &y, &width, &height, &border, &depth)) {
      return false;
    }
    return display_.x >= 0 && display_.y >= 0 &&
           static_cast<long long>(display_.x) + display_.width <= width &&
           static_cast<long long>(display_.y) + display_.height <= height;
  }

  bool intersectsDisplay(int x, int y, int width, int height) const {
    return x < display_.x + display_.width && x + width > display_.x &&
           y < display_.y + display_.height && y + height > display_.y;
  }

  // Damage since the last look, limited to this display.
  bool takeDamage() {
    Display* x = connection_.get();
    XDamageSubtract(x, damage_, 0, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(x, region_, &count);
    bool hit = false;
    for (int i = 0; i < count; ++i) {
      if (intersectsDisplay(rects[i].x, rects[i].y, rects[i].width, rects[i].height)) hit = true;
    }
    if (rects) XFree(rects);
    return hit;
  }

  void drawCursor(const XFixesCursorImage& cursor) {
    const int left = cursor.x - cursor.xhot - display_.x;
    const int top = cursor.y - cursor.yhot - display_.y;
    auto* pixels = reinterpret_cast<std::uint8_t*>(image_->data);
    for (int row = 0; row < cursor.height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= display_.height) continue;
      for (int column = 0; column < cursor.width; ++column) {
        const int x = left + column;
        if (x < 0 || x >= display_.width) continue;
        // XFixes hands out premultiplied ARGB, one pixel per unsigned long.
        const auto argb = static_cast<std::uint32_t>(cursor.pixels[row * cursor.width + column]);
        const std::uint32_t alpha = argb >> 24;
        if (alpha == 0) continue;
        std::uint8_t* out = pixels + static_cast<std::ptrdiff_t>(y) * image_->bytes_per_line +
                            static_cast<std::ptrdiff_t>(x) * 4;
        const std::uint32_t keep = 255 - alpha;
        out[0] = static_cast<std::uint8_t>((argb & 0xFF) + out[0] * keep / 255);
        out[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + out[1] * keep / 255);
        out[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + out[2] * keep / 255);
      }
    }
  }

  void loop() {
    pthread_setname_np(pthread_self(), "ombrel.capture");
    Display* x = connection_.get();
    const auto interval = std::chrono::nanoseconds(
        1'000'000'000 / std::clamp<std::int64_t>(configuration_.frameRate, 1, 1000));
    auto next = std::chrono::steady_clock::now();
    bool first = true;
    // The monitor was read on another connection before this one watched for changes; the
    // first look catches a change in between.
    bool geometryChanged = true;
    bool damaged = false;
    int cursorX = INT_MIN, cursorY = INT_MIN;
    unsigned long cursorSerial = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
      }
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;

      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == damageEvent_ + XDamageNotify) {
          damaged = true;
        } else if (event.type == ConfigureNotify ||
                   (hasRandr_ && event.type == rrEvent_ + RRScreenChangeNotify)) {
          XRRUpdateConfiguration(&event);
          geometryChanged = true;
        } else if (hasRandr_ && event.type == rrEvent_ + RRNotify) {
          geometryChanged = true;
        }
      }
      if (geometryChanged) {
        geometryChanged = false;
        if (endedByDisplayChange()) return;
      }
      bool changed = first;
      if (damaged) {
        damaged = false;
        changed = takeDamage() || changed;
      }
      XMemoryPtr<XFixesCursorImage> cursor;
      if (configuration_.showsCursor) {
        cursor.reset(XFixesGetCursorImage(x));
        if (cursor && (cursor->x != cursorX || cursor->y != cursorY ||
                       cursor->cursor_serial != cursorSerial)) {
          const bool nowInside = intersectsDisplay(
              cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width, cursor->height);
          const bool wasInside = cursorX != INT_MIN &&
                                 intersectsDisplay(cursorX - cursor->xhot, cursorY - cursor->yhot,
                                                   cursor->width, cursor->height);
          changed = changed || nowInside || wasInside;
          cursorX = cursor->x;
          cursorY = cursor->y;
          cursorSerial = cursor->cursor_serial;
        }
      }
      if (!changed) continue;
      if (auto error = grab()) {
        // Mostly a monitor or screen that changed after the last look, whose events are still
        // on their way.
        if (endedByDisplayChange()) return;
        if (onStopped_) onStopped_(x11Error(12, "the grab failed: " + error->description));
        return;
      }
      if (cursor) drawCursor(*cursor);
      CapturedFrame frame{reinterpret_cast<const std::uint8_t*>(image_->data),
                          image_->bytes_per_line, display_.width, display_.height,
                          monotonicNanos()};
      if (!scaled_.empty()) {
        libyuv::ARGBScale(frame.bgrx, frame.stride, frame.width, frame.height, scaled_.data(),
                          configuration_.width * 4, configuration_.width, configuration_.height,
                          libyuv::kFilterBilinear);
        frame = {scaled_.data(), configuration_.width * 4, configuration_.width,
                 configuration_.height, frame.timestampNs};
      }
      if (sink_) sink_(frame);
      first = false;
    }
  }

  std::string displayName_;
  X11CaptureOptions options_;
  DisplayDescription display_;
  StreamConfiguration configuration_;
  DisplayCapture::FrameSink sink_;
  DisplayCapture::ChangedHandler onChanged_;
  DisplayCapture::StoppedHandler onStopped_;

  XDisplayPtr connection_;
  Window root_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  std::vector<char> pixels_;
  std::unique_ptr<X11DisplayList> list_;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damageEvent_ = 0;
  int fixesEvent_ = 0;
  int rrEvent_ = 0;
  bool hasRandr_ = false;
  std::vector<std::uint8_t> scaled_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

X11DisplayCapture::X11DisplayCapture(std::string displayName, X11CaptureOptions options)
    : displayName_(std::move(displayName)), options_(options) {}

bool X11DisplayCapture::permissionGranted(const std::string& displayName) {
  auto connection = openXDisplay(displayName);
  return connection && hasShm(connection.get());
}

std::expected<std::vector<DisplayDescription>, CaptureError>
X11DisplayCapture::shareableDisplays() {
  auto connection = openXDisplay(displayName_);
  if (!connection) return std::unexpected(x11Error(1, "cannot open the X display"));
  if (!hasShm(connection.get())) {
    return std::unexpected(x11Error(2, "the X server offers no shared-memory grabs"));
  }
  return X11DisplayList(connection.get()).displays();
}

std::uint32_t X11DisplayCapture::mainDisplayId() {
  auto connection = openXDisplay(displayName_);
  if (!connection) return 0;
  auto main = X11DisplayList(connection.get()).mainDisplay();
  return main ? main->id : 0;
}

std::expected<std::unique_ptr<DisplayStream>, CaptureError> X11DisplayCapture::makeStream(
    const DisplayDescription& display, const StreamConfiguration& configuration, FrameSink sink,
    ChangedHandler onChanged, StoppedHandler onStopped) {
  if (configuration.width <= 0 || configuration.height <= 0) {
    return std::unexpected(x11Error(5, "the display is not on the screen"));
  }
  return std::make_unique<X11DisplayStream>(displayName_, options_, display, configuration,
                                            std::move(sink), std::move(onChanged),
                                            std::move(onStopped));
}

int X11DisplayCapture::runningStreams() {
  return running.load();
}

int X11DisplayCapture::unsharedStreams() {
  return unshared.load();
}

}  // namespace ombrel
