// The two permissions a session needs, read on each call: capturing the screen and posting
// input. The app model polls them and the host service asks for every peer message;
// implementations may block briefly (the first call opens the display). Main thread only.
#pragma once

#include <memory>
#include <string>

namespace ombrel {

class PermissionSource {
 public:
  virtual ~PermissionSource() = default;
  [[nodiscard]] virtual bool screenRecordingGranted() = 0;
  [[nodiscard]] virtual bool accessibilityGranted() = 0;
};

// The capture and input layers' answers for the X display of that name (empty: DISPLAY).
[[nodiscard]] std::unique_ptr<PermissionSource> makeSystemPermissions(
    const std::string& displayName = {});

}  // namespace ombrel
