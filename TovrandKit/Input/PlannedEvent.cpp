/*
 * Renders a planned event as one line of text by visiting the variant and printing the fields of
 * the alternative it holds.
 */
#include "TovrandKit/Input/PlannedEvent.h"

#include <sstream>

namespace ombrel {

std::string describe(const PlannedEvent& event) {
  std::ostringstream out;
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PlannedEvent::Mouse>) {
          // Hex stays in force on a stream once set, so the flags come last and the numbers before
          // them print in decimal.
          out << "mouse(type " << static_cast<std::uint32_t>(e.type) << ", at (" << e.at.x << ", "
              << e.at.y << "), button " << static_cast<std::uint32_t>(e.button) << ", clickState "
              << e.clickState << ", flags 0x" << std::hex << e.flags << ")";
        } else if constexpr (std::is_same_v<T, PlannedEvent::Scroll>) {
          out << "scroll(" << e.dx << ", " << e.dy << ")";
        } else if constexpr (std::is_same_v<T, PlannedEvent::Key>) {
          out << "key(" << e.code << ", " << (e.down ? "down" : "up") << ", flags 0x" << std::hex
              << e.flags << ")";
        } else {
          // Counts bytes, not characters: a precomposed é gives 2.
          out << "text(" << e.text.size() << " bytes)";
        }
      },
      event.value);
  return out.str();
}

}  // namespace ombrel
