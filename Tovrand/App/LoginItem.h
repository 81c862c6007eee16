// Launch at login, as the app model switches it: whether the application starts when the user
// logs in, and the switch itself. Lives on the main thread. The Linux implementation is the XDG
// autostart entry (Linux/XdgAutostartLoginItem).
#pragma once

#include <expected>
#include <string>

namespace ombrel {

struct LoginItemError {
  // What failed, for a person: shown after "Couldn’t change Launch at Login: ".
  std::string description;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  [[nodiscard]] virtual bool isEnabled() const = 0;
  // After a failure isEnabled() still tells the real state.
  [[nodiscard]] virtual std::expected<void, LoginItemError> setEnabled(bool enabled) = 0;
};

}  // namespace ombrel
