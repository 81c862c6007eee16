#include "Tovrand/Capture/Linux/X11DisplayCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/scale_argb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "Tovrand/Capture/CursorOverlay.h"
#include "Tovrand/Capture/FramePacer.h"
#include "Tovrand/Displays/Linux/X11DisplayList.h"
#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "TovrandKit/Runtime/Log.h"
#include "TovrandRTC/Video/FrameTiming.h"

namespace ombrel {

namespace {

std::atomic<int> running{0};
std::atomic<int> unshared{0};

// More damaged pieces than this are grabbed as their bounding box.
constexpr std::size_t kMaxGrabsPerFrame = 16;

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
    // screen size with RandR events. Core motion on the root covers pointer warps, which make
    // no raw motion event.
    XSelectInput(x, root_,
                 StructureNotifyMask | (configuration_.showsCursor ? PointerMotionMask : 0));
    if (hasRandr_) {
      XRRSelectInput(x, root_,
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (configuration_.showsCursor) watchPointer();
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
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail(13, "no event descriptor for the capture thread");
    ++running;
    if (!attached_) ++unshared;
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  void stop() override {
    if (wake_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
    }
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
    // The persistent frame, then as much again as scratch for grabs of parts of it.
    const auto frameBytes = static_cast<std::size_t>(image_->bytes_per_line) * image_->height;
    shm_.shmid = shmget(IPC_PRIVATE, 2 * frameBytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return std::unexpected(x11Error(7, "no shared memory for the grab"));
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    // Marked for removal at once: the segment goes away with the last detach, even on a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = image_->data = nullptr;
      return std::unexpected(x11Error(7, "no shared memory for the grab"));
    }
    scratch_ = shm_.shmaddr + frameBytes;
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

  // Copies the screen's pixels of `rect` (display coordinates) into the persistent frame; the X
  // error when the server refused. With shared memory the server writes the rectangle packed
  // into the scratch half of the segment, from where its rows are copied into place.
  std::optional<X11Error> grab(const FrameRect& rect) {
    Display* x = connection_.get();
    X11ErrorTrap trap(x);
    const int left = display_.x + rect.x;
    const int top = display_.y + rect.y;
    if (!attached_) {
      XGetSubImage(x, root_, left, top, static_cast<unsigned>(rect.width),
                   static_cast<unsigned>(rect.height), AllPlanes, ZPixmap, image_, rect.x, rect.y);
      return trap.check();
    }
    if (rect.x == 0 && rect.y == 0 && rect.width == display_.width &&
        rect.height == display_.height) {
      XShmGetImage(x, root_, image_, left, top, AllPlanes);
      return trap.check();
    }
    const int screen = DefaultScreen(x);
    XImage* part = XShmCreateImage(
        x, DefaultVisual(x, screen), static_cast<unsigned>(DefaultDepth(x, screen)), ZPixmap,
        scratch_, &shm_, static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
    if (!part) return X11Error{.description = "no image for a part of the screen"};
    XShmGetImage(x, root_, part, left, top, AllPlanes);
    auto error = trap.check();
    if (!error) {
      for (int row = 0; row < rect.height; ++row) {
        std::memcpy(image_->data +
                        static_cast<std::ptrdiff_t>(rect.y + row) * image_->bytes_per_line +
                        static_cast<std::ptrdiff_t>(rect.x) * 4,
                    part->data + static_cast<std::ptrdiff_t>(row) * part->bytes_per_line,
                    static_cast<std::size_t>(rect.width) * 4);
      }
    }
    part->data = nullptr;
    XDestroyImage(part);
    return error;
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
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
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
    scratch_ = nullptr;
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

  // Raw motion reaches the root whatever window the pointer is over; shape changes come as
  // XFixes cursor notifications. Neither asks the server anything until something happened.
  void watchPointer() {
    Display* x = connection_.get();
    XFixesSelectCursorInput(x, root_, XFixesDisplayCursorNotifyMask);
    int event = 0, error = 0;
    if (!XQueryExtension(x, "XInputExtension", &xiOpcode_, &event, &error)) return;
    int major = 2, minor = 0;
    if (XIQueryVersion(x, &major, &minor) != Success) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    X11ErrorTrap trap(x);
    XISelectEvents(x, root_, &mask, 1);
    if (trap.check()) xiOpcode_ = -1;
  }

  // Damage since the last look, clipped to this display and in its coordinates. Many small
  // pieces become their bounding box: one grab costs a round trip.
  std::vector<FrameRect> takeDamage() {
    Display* x = connection_.get();
    XDamageSubtract(x, damage_, 0, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(x, region_, &count);
    std::vector<FrameRect> out;
    const FrameRect bounds{0, 0, display_.width, display_.height};
    for (int i = 0; i < count; ++i) {
      auto clipped = intersection(FrameRect{rects[i].x - display_.x, rects[i].y - display_.y,
                                            rects[i].width, rects[i].height},
                                  bounds);
      if (clipped) out.push_back(*clipped);
    }
    if (rects) XFree(rects);
    if (out.size() > kMaxGrabsPerFrame) out = {boundingBox(out)};
    return out;
  }

  // The cursor's image, fetched again only after it changed shape.
  void readCursorImage() {
    XMemoryPtr<XFixesCursorImage> image(XFixesGetCursorImage(connection_.get()));
    if (!image) {
      cursorImage_.reset();
      return;
    }
    CursorImage cursor{image->width, image->height, image->xhot, image->yhot, {}};
    cursor.argb.resize(static_cast<std::size_t>(image->width) * image->height);
    // XFixes hands out premultiplied ARGB, one pixel per unsigned long.
    for (std::size_t i = 0; i < cursor.argb.size(); ++i) {
      cursor.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    }
    cursorImage_ = std::move(cursor);
    cursorX_ = image->x - display_.x;
    cursorY_ = image->y - display_.y;
  }

  void readCursorPosition() {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (XQueryPointer(connection_.get(), root_, &root, &child, &rootX, &rootY, &winX, &winY,
                      &mask)) {
      cursorX_ = rootX - display_.x;
      cursorY_ = rootY - display_.y;
    }
  }

  // Sleeps until the X connection has something to read, the stream is stopped (false), or the
  // timeout (none: no timeout) passes. To the nanosecond: a grab rounded up to the next
  // millisecond would be that much later.
  bool waitForEvents(std::optional<std::chrono::nanoseconds> timeout) {
    pollfd fds[2] = {{ConnectionNumber(connection_.get()), POLLIN, 0}, {wake_, POLLIN, 0}};
    timespec span{};
    if (timeout) {
      span.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000);
      span.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000);
    }
    while (ppoll(fds, 2, timeout ? &span : nullptr, nullptr) < 0) {
      if (errno != EINTR) return false;
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "ombrel.capture");
    Display* x = connection_.get();
    FramePacer pacer(configuration_.frameRate);
    bool first = true;
    // The monitor was read on another connection before this one watched for changes; the
    // first look catches a change in between.
    bool geometryChanged = true;
    bool damaged = false;
    bool cursorMoved = false;
    bool cursorReshaped = configuration_.showsCursor;
    const FrameRect whole{0, 0, display_.width, display_.height};
    std::vector<FrameRect> changed;
    for (;;) {
      // Only what is already in the connection's buffer or on the socket: no round trip.
      while (XPending(x) > 0) {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == damageEvent_ + XDamageNotify) {
          damaged = true;
        } else if (event.type == fixesEvent_ + XFixesCursorNotify) {
          cursorReshaped = true;
        } else if (event.type == MotionNotify) {
          cursorMoved = true;
        } else if (event.type == GenericEvent && event.xcookie.extension == xiOpcode_) {
          cursorMoved = true;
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
      const bool pending = first || damaged || cursorMoved || cursorReshaped;
      std::optional<std::chrono::nanoseconds> timeout;
      if (pending) {
        const auto due = pacer.earliestGrab();
        const auto now = FramePacer::Clock::now();
        if (now < due) {
          timeout = due - now;
        } else {
          pacer.grabbed(now);
          // The pacer's own time: frames carry the grab times it kept to.
          const auto grabStart =
              std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
          // Damage is reported again only once it has been taken: taken even when the first
          // frame is grabbed whole anyway.
          changed.clear();
          if (damaged) changed = takeDamage();
          damaged = false;
          if (first) changed.assign(1, whole);
          bool cursorChanged = false;
          if (cursorReshaped) {
            readCursorImage();
            cursorChanged = true;
          } else if (cursorMoved) {
            const auto before = std::pair{cursorX_, cursorY_};
            readCursorPosition();
            cursorChanged = before != std::pair{cursorX_, cursorY_};
          }
          cursorReshaped = cursorMoved = false;
          if (auto frame = composeFrame(changed, cursorChanged)) {
            if (!frame->ok) {
              // Mostly a monitor or screen that changed after the last look, whose events are
              // still on their way.
              if (endedByDisplayChange()) return;
              if (onStopped_) onStopped_(x11Error(12, "the grab failed: " + frame->error));
              return;
            }
            FrameTiming::process().record(FrameStage::grab, monotonicNanos() - grabStart);
            deliver(grabStart);
            first = false;
          }
          continue;
        }
      }
      if (!waitForEvents(timeout)) return;
    }
  }

  struct Composed {
    bool ok = true;
    std::string error;
  };
  // Brings the persistent frame up to date: lifts the cursor, grabs what changed, draws the
  // cursor where it is now. Nothing when no pixel of this display changed.
  std::optional<Composed> composeFrame(const std::vector<FrameRect>& damage, bool cursorChanged) {
    auto* pixels = reinterpret_cast<std::uint8_t*>(image_->data);
    const int stride = image_->bytes_per_line;
    dirty_.clear();
    const bool cursorHit =
        overlay_.covered() && std::ranges::any_of(damage, [&](const FrameRect& r) {
          return intersection(r, *overlay_.covered()).has_value();
        });
    const bool redrawCursor = cursorChanged || cursorHit;
    if (damage.empty() && !redrawCursor) return std::nullopt;
    if (redrawCursor) {
      if (auto lifted = overlay_.lift(pixels, stride)) dirty_.push_back(*lifted);
    }
    for (const auto& rect : damage) {
      if (auto error = grab(rect)) return Composed{false, error->description};
      dirty_.push_back(rect);
    }
    if (redrawCursor && cursorImage_) {
      if (auto drawn = overlay_.draw(pixels, stride, display_.width, display_.height, *cursorImage_,
                                     cursorX_, cursorY_)) {
        dirty_.push_back(*drawn);
      }
    }
    if (dirty_.empty()) return std::nullopt;
    return Composed{};
  }

  void deliver(std::int64_t grabStart) {
    CapturedFrame frame{reinterpret_cast<const std::uint8_t*>(image_->data),
                        image_->bytes_per_line,
                        display_.width,
                        display_.height,
                        grabStart,
                        dirty_};
    if (!scaled_.empty()) {
      libyuv::ARGBScale(frame.bgrx, frame.stride, frame.width, frame.height, scaled_.data(),
                        configuration_.width * 4, configuration_.width, configuration_.height,
                        libyuv::kFilterBilinear);
      // Scaling spreads every change over its neighbours: the whole picture is new.
      frame = {scaled_.data(),        configuration_.width * 4, configuration_.width,
               configuration_.height, frame.timestampNs,        {}};
    }
    if (sink_) sink_(frame);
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
  char* scratch_ = nullptr;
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

  int xiOpcode_ = -1;
  std::optional<CursorImage> cursorImage_;
  int cursorX_ = INT_MIN / 2;  // the hot spot, in display coordinates
  int cursorY_ = INT_MIN / 2;
  CursorOverlay overlay_;
  std::vector<FrameRect> dirty_;

  int wake_ = -1;  // written once by stop()
  std::thread thread_;
};

}  // namespace

X11DisplayCapture::X11DisplayCapture(std::string displayName, X11CaptureOptions options)
    : displayName_(std::move(displayName)), options_(options) {}

bool X11DisplayCapture::permissionGranted(const std::string& displayName) {
  auto connection = openXDisplay(displayName);
  return connection && permissionGranted(connection.get());
}

bool X11DisplayCapture::permissionGranted(Display* connection) {
  return hasShm(connection);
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
