// One display of this computer as the phone sees it in the control channel.
#pragma once

#include <cstdint>
#include <string>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;

  bool operator==(const DisplayInfo&) const = default;

  [[nodiscard]] Json toJson() const;
  [[nodiscard]] static Decoded<DisplayInfo> fromJson(const Json& json);
};

}  // namespace ombrel
