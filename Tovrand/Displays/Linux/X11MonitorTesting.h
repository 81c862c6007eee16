// Test aid, compiled only into tests: a RandR monitor added for the length of a test.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace ombrel {

// Adds a RandR monitor without outputs for the length of a test, and removes it even when the
// test fails, so that later tests see the server's own monitors only.
class ScopedMonitor {
 public:
  ScopedMonitor(Display* display, const char* name, int x, int y, int width, int height,
                bool primary)
      : display_(display), name_(XInternAtom(display, name, False)) {
    XRRMonitorInfo monitor{};
    monitor.name = name_;
    monitor.primary = primary ? True : False;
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
    XSync(display_, False);
  }
  ~ScopedMonitor() {
    XRRDeleteMonitor(display_, DefaultRootWindow(display_), name_);
    XSync(display_, False);
  }
  ScopedMonitor(const ScopedMonitor&) = delete;
  ScopedMonitor& operator=(const ScopedMonitor&) = delete;

  Atom name() const { return name_; }

 private:
  Display* display_;
  Atom name_;
};

}  // namespace ombrel
