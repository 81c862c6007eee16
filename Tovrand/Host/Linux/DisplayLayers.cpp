#include "Tovrand/Host/DisplayLayers.h"

#include "Tovrand/Capture/Linux/MutterScreenCast.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Displays/Linux/DisplayServerDetection.h"
#include "Tovrand/Displays/Linux/MutterDisplayList.h"
#include "Tovrand/Input/Linux/MutterEventPoster.h"

namespace ombrel {

DisplayLayers DisplayLayers::make(MainQueue& queue, const std::string& displayName) {
  DisplayLayers layers;
  layers.permissions = makeSystemPermissions(displayName);
  switch (DisplayServerDetection::forDisplay(displayName)) {
    case DisplayServerKind::x11:
      layers.capture = std::make_shared<X11DisplayCapture>(displayName);
      layers.injector = InputInjector::create(queue, displayName);
      break;
    case DisplayServerKind::gnomeWayland: {
      layers.capture = std::make_shared<MutterScreenCast>();
      auto displays = std::make_unique<MutterDisplayList>();
      displays->watchChanges();
      layers.injector = std::make_unique<InputInjector>(
          queue, std::make_unique<MutterEventPoster>(), std::move(displays));
      break;
    }
    case DisplayServerKind::unsupportedWayland:
      // Nothing to capture or drive; the permissions say no, so no session is admitted.
      layers.capture = std::make_shared<MutterScreenCast>();
      layers.injector = std::make_unique<InputInjector>(queue, nullptr, nullptr);
      break;
  }
  return layers;
}

}  // namespace ombrel
