// The two permissions a session needs, read afresh on each call: capturing the screen and posting
// input. The app model polls them; implementations may block briefly (they open the display).
#pragma once

#include <memory>

namespace ombrel {

class PermissionSource {
 public:
  virtual ~PermissionSource() = default;
  [[nodiscard]] virtual bool screenRecordingGranted() = 0;
  [[nodiscard]] virtual bool accessibilityGranted() = 0;
};

// The capture and input layers' answers for the X display of DISPLAY.
[[nodiscard]] std::unique_ptr<PermissionSource> makeSystemPermissions();

}  // namespace ombrel
