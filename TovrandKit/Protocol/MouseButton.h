#pragma once

#include "TovrandKit/Protocol/EnumNames.h"

namespace ombrel {

enum class MouseButton { left, right };
inline constexpr EnumNames<MouseButton, 2> kMouseButtonNames{{"left", "right"}};

[[nodiscard]] constexpr std::string_view toString(MouseButton b) {
  return kMouseButtonNames.name(b);
}

}  // namespace ombrel
