// The displays of this machine as the host shows and drives them: one entry per monitor, in the
// window system's order, with its rectangle in global (root window) coordinates. Shared by the
// screen capturer and the input injector; each owner keeps its own instance on its own thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

struct DisplayDescription {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool primary = false;
  bool operator==(const DisplayDescription&) const = default;
};

class DisplayList {
 public:
  virtual ~DisplayList() = default;

  // Read anew on every call, in the window system's order (not primary first). Empty when the
  // window system cannot be asked.
  [[nodiscard]] virtual std::vector<DisplayDescription> displays() = 0;
  // The primary display, else the first one; nothing when there is no display at all.
  [[nodiscard]] virtual std::optional<DisplayDescription> mainDisplay() = 0;
  // The display with this id, if it is connected.
  [[nodiscard]] std::optional<DisplayDescription> display(std::uint32_t id);
};

}  // namespace ombrel
