// Test aids, compiled only into tests: a RandR monitor added for the length of a test, and a
// smaller screen for the length of a test.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace ombrel {

// Adds a RandR monitor without outputs for the length of a test, and removes it even when the
// test fails, so that later tests see the server's own monitors only.
class ScopedMonitor {
 public:
  ScopedMonitor(Display* display, const char* name, int x, int y, int width, int height,
                bool primary)
      : display_(display), name_(XInternAtom(display, name, False)), primary_(primary) {
    set(x, y, width, height);
    XSync(display_, False);
  }
  ~ScopedMonitor() {
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
    XSync(display_, False);
  }
  ScopedMonitor(const ScopedMonitor&) = delete;
  ScopedMonitor& operator=(const ScopedMonitor&) = delete;

  Atom name() const { return name_; }

  // Gives the monitor a new rectangle. The server refuses to replace a monitor in place, so it
  // is deleted and added again inside a server grab: no client sees it missing in between.
  void moveTo(int x, int y, int width, int height) {
    XGrabServer(display_);
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
    set(x, y, width, height);
    XUngrabServer(display_);
    XSync(display_, False);
  }

 private:
  void set(int x, int y, int width, int height) {
    XRRMonitorInfo monitor{};
    monitor.name = name_;
    monitor.primary = primary_ ? True : False;
    monitor.automatic = False;
    monitor.noutput = 0;
    monitor.x = x;
    monitor.y = y;
    monitor.width = width;
    monitor.height = height;
    monitor.mwidth = width / 4;
    monitor.mheight = height / 4;
    monitor.outputs = nullptr;
    XRRSetMonitor(display_, DefaultRootWindow(display_), &monitor);
  }

  Display* display_;
  Atom name_;
  bool primary_;
};

// Shrinks the screen of a one-output server (Xvfb) for the length of a test, as a monitor
// switched to a smaller mode does: the output's CRTC gets a mode of the new size, then the screen
// follows. The server's own monitor shrinks with it. The old size returns even when the test
// fails.
class ScopedScreenSize {
 public:
  ScopedScreenSize(Display* display, int width, int height)
      : display_(display), root_(DefaultRootWindow(display)) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources || resources->ncrtc < 1 || resources->noutput < 1) {
      if (resources) XRRFreeScreenResources(resources);
      return;
    }
    crtc_ = resources->crtcs[0];
    output_ = resources->outputs[0];
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, resources, crtc_);
    if (crtc) {
      oldMode_ = crtc->mode;
      XRRFreeCrtcInfo(crtc);
    }
    oldWidth_ = DisplayWidth(display_, DefaultScreen(display_));
    oldHeight_ = DisplayHeight(display_, DefaultScreen(display_));
    oldMillimetersWide_ = DisplayWidthMM(display_, DefaultScreen(display_));
    oldMillimetersHigh_ = DisplayHeightMM(display_, DefaultScreen(display_));

    std::string name = "OMBREL-TEST-" + std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo info{};
    info.width = static_cast<unsigned>(width);
    info.height = static_cast<unsigned>(height);
    info.hTotal = info.width;
    info.vTotal = info.height;
    info.dotClock = 60ul * info.width * info.height;
    info.name = name.data();
    info.nameLength = static_cast<unsigned>(name.size());
    mode_ = XRRCreateMode(display_, root_, &info);
    XRRAddOutputMode(display_, output_, mode_);
    XRRSetCrtcConfig(display_, resources, crtc_, CurrentTime, 0, 0, mode_, RR_Rotate_0, &output_,
                     1);
    XRRSetScreenSize(display_, root_, width, height, width / 4, height / 4);
    XSync(display_, False);
    XRRFreeScreenResources(resources);
  }
  ~ScopedScreenSize() {
    if (!mode_) return;
    // The screen grows first: a CRTC may never reach beyond it.
    XRRSetScreenSize(display_, root_, oldWidth_, oldHeight_, oldMillimetersWide_,
                     oldMillimetersHigh_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (resources) {
      XRRSetCrtcConfig(display_, resources, crtc_, CurrentTime, 0, 0, oldMode_, RR_Rotate_0,
                       &output_, 1);
      XRRFreeScreenResources(resources);
    }
    XRRDeleteOutputMode(display_, output_, mode_);
    XRRDestroyMode(display_, mode_);
    XSync(display_, False);
  }
  ScopedScreenSize(const ScopedScreenSize&) = delete;
  ScopedScreenSize& operator=(const ScopedScreenSize&) = delete;

  // False when the server has no CRTC to change.
  explicit operator bool() const { return mode_ != 0; }

 private:
  Display* display_;
  Window root_;
  RRCrtc crtc_ = 0;
  RROutput output_ = 0;
  RRMode oldMode_ = 0;
  RRMode mode_ = 0;
  int oldWidth_ = 0;
  int oldHeight_ = 0;
  int oldMillimetersWide_ = 0;
  int oldMillimetersHigh_ = 0;
};

}  // namespace ombrel
