#include "Tovrand/Displays/Linux/X11ErrorTrap.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel {

struct X11ErrorRecorder {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Every live trap, of every thread and connection.
  static std::vector<X11ErrorTrap*>& traps() {
    static std::vector<X11ErrorTrap*> all;
    return all;
  }

  // Runs inside Xlib, on the thread that read the error; it must not send requests.
  static int onError(Display* display, XErrorEvent* event) {
    {
      std::lock_guard lock(mutex());
      // Of nested traps on one connection, the innermost one that covers the request claims it.
      X11ErrorTrap* claimant = nullptr;
      for (auto* trap : traps()) {
        if (trap->display_ != display || event->serial < trap->firstSerial_) continue;
        if (!claimant || trap->firstSerial_ >= claimant->firstSerial_) claimant = trap;
      }
      if (claimant) {
        if (!claimant->error_) {
          claimant->error_ = X11Error{
              event->error_code, event->request_code, event->minor_code, event->serial, {}};
        }
        return 0;
      }
    }
    Logger{"x11"}.notice("X error " + std::to_string(event->error_code) + " from request " +
                         std::to_string(event->request_code) + "." +
                         std::to_string(event->minor_code) + " (serial " +
                         std::to_string(event->serial) + "), which nothing checked");
    return 0;
  }
};

void X11ErrorTrap::installHandler() {
  XSetErrorHandler(&X11ErrorRecorder::onError);
}

X11ErrorTrap::X11ErrorTrap(Display* display)
    : display_(display), firstSerial_(XNextRequest(display)) {
  std::lock_guard lock(X11ErrorRecorder::mutex());
  X11ErrorRecorder::traps().push_back(this);
}

X11ErrorTrap::~X11ErrorTrap() {
  std::lock_guard lock(X11ErrorRecorder::mutex());
  auto& traps = X11ErrorRecorder::traps();
  traps.erase(std::find(traps.begin(), traps.end(), this));
}

std::optional<X11Error> X11ErrorTrap::check() {
  // A request with a reply has had its error handled by the time its reply call returned.
  if (XLastKnownRequestProcessed(display_) + 1 != XNextRequest(display_)) {
    XSync(display_, False);
  }
  std::optional<X11Error> error;
  {
    std::lock_guard lock(X11ErrorRecorder::mutex());
    error = error_;
  }
  if (error && error->description.empty()) {
    char text[128] = {};
    XGetErrorText(display_, error->errorCode, text, sizeof text);
    error->description = std::string(text) + " from request " + std::to_string(error->requestCode) +
                         "." + std::to_string(error->minorCode);
  }
  return error;
}

}  // namespace ombrel
