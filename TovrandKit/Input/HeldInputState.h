// What the remote side holds down, in press order. A code is in `modifiers` exactly when it is
// one of MacKey's eight modifier keys, otherwise in `keys`; no list holds a value twice.
#pragma once

#include <cstdint>
#include <vector>

#include "TovrandKit/Protocol/MouseButton.h"

namespace ombrel {

struct HeldInputState {
  std::vector<MouseButton> buttons;
  std::vector<std::uint16_t> keys;
  std::vector<std::uint16_t> modifiers;

  [[nodiscard]] bool isEmpty() const {
    return buttons.empty() && keys.empty() && modifiers.empty();
  }
  bool operator==(const HeldInputState&) const = default;
};

}  // namespace ombrel
