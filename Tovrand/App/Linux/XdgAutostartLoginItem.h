// Launch at login through an XDG autostart entry, $XDG_CONFIG_HOME/autostart/ombrel.desktop:
// enabled while the file exists and does not say Hidden=true (the desktop's way to switch an
// entry off). Enabling writes it atomically; disabling removes it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Tovrand/App/LoginItem.h"

namespace ombrel {

class XdgAutostartLoginItem final : public LoginItem {
 public:
  // `command` is the program and its arguments that the entry runs.
  XdgAutostartLoginItem(std::filesystem::path configHome, std::vector<std::string> command);

  // $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
  [[nodiscard]] static std::filesystem::path defaultConfigHome();

  [[nodiscard]] bool isEnabled() const override;
  [[nodiscard]] std::expected<void, LoginItemError> setEnabled(bool enabled) override;

  [[nodiscard]] std::filesystem::path entryPath() const;
  [[nodiscard]] std::string entryText() const;

 private:
  std::filesystem::path configHome_;
  std::vector<std::string> command_;
};

}  // namespace ombrel
