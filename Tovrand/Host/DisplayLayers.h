// The window-system layers the host service drives: the capture, the input injector and the two
// permissions, made together for the session's window system (X11, or GNOME on Wayland through
// mutter's interfaces), chosen in this one place. Nothing that uses them knows which it got.
#pragma once

#include <memory>
#include <string>

#include "Tovrand/App/PermissionSource.h"
#include "Tovrand/Capture/DisplayCapture.h"
#include "Tovrand/Input/InputInjector.h"
#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

struct DisplayLayers {
  std::shared_ptr<DisplayCapture> capture;
  std::unique_ptr<InputInjector> injector;
  std::shared_ptr<PermissionSource> permissions;

  // An explicit X display name means X11; empty means the session's own window system.
  [[nodiscard]] static DisplayLayers make(MainQueue& queue, const std::string& displayName = {});
};

}  // namespace ombrel
