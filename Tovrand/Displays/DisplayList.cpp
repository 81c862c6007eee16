/*
 * Finds a display by id in a fresh displays() reading, first match winning.
 */
#include "Tovrand/Displays/DisplayList.h"

namespace ombrel {

std::optional<DisplayDescription> DisplayList::display(std::uint32_t id) {
  for (auto& d : displays()) {
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

}  // namespace ombrel
