// Launch at login as the app model sees it: whether the application's login item is enabled, and
// registering or unregistering it. A failure carries the reason shown to the user.
#pragma once

#include <expected>
#include <string>

namespace ombrel {

class LoginItemControl {
 public:
  virtual ~LoginItemControl() = default;
  [[nodiscard]] virtual bool isEnabled() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> setEnabled(bool enabled) = 0;
};

}  // namespace ombrel
