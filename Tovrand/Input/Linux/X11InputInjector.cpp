// The one place that chooses the X11 layers for the input injector.
#include "Tovrand/Displays/Linux/X11DisplayList.h"
#include "Tovrand/Input/InputInjector.h"
#include "Tovrand/Input/InputPermission.h"
#include "Tovrand/Input/Linux/X11EventPoster.h"
#include "TovrandKit/Runtime/Log.h"

// Last: Xlib's macros (KeyPress, None) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace ombrel {

std::unique_ptr<InputInjector> InputInjector::create(MainQueue& queue,
                                                     const std::string& displayName) {
  auto poster = X11EventPoster::open(displayName);
  if (!poster) {
    Logger{"input"}.notice("no X display with XTEST: remote input is off");
    return std::make_unique<InputInjector>(queue, nullptr, nullptr);
  }
  // The list reads through the poster's connection, which the injector keeps alive longer.
  auto displays = std::make_unique<X11DisplayList>(poster->display());
  displays->watchChanges();
  return std::make_unique<InputInjector>(queue, std::move(poster), std::move(displays));
}

bool isAccessibilityGranted(const std::string& displayName) {
  auto display = openXDisplay(displayName);
  return display && isAccessibilityGranted(display.get());
}

bool isAccessibilityGranted(Display* connection) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  return XTestQueryExtension(connection, &eventBase, &errorBase, &major, &minor);
}

}  // namespace ombrel
