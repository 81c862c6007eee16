// The X server's keyboard mapping as the event poster needs it: which keycode types a keysym,
// and spare keycodes (those without any symbol) to bind a missing keysym to for a while. The
// bindings stay until restore(), because an X client resolves a key event with the mapping it
// fetches when it handles the mapping change, which may be after the event was posted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "Tovrand/Displays/Linux/X11Connection.h"

namespace ombrel {

class X11Keymap {
 public:
  explicit X11Keymap(Display* display);

  // Reads the server's mapping anew (other clients may have changed it).
  void refresh();

  struct Location {
    std::uint8_t keycode;
    // 0: typed without modifiers, 1: typed with shift.
    int level;
  };
  // Where the server's own mapping has the keysym in the first group; level 0 preferred,
  // temporary bindings left out.
  [[nodiscard]] std::optional<Location> find(std::uint32_t keysym) const;

  // A keycode that types keysym at every shift level: a temporary binding made earlier, or a
  // spare keycode bound now (the least recently used one when none is free). Nothing when the
  // keymap has no spare keycode. Keycodes in `inUse` (held down) are never rebound.
  [[nodiscard]] std::optional<std::uint8_t> bindTemporarily(std::uint32_t keysym,
                                                            const std::set<std::uint8_t>& inUse);

  // Returns every temporarily bound keycode, except those in `keep`, to no symbol.
  void restore(const std::set<std::uint8_t>& keep = {});
  [[nodiscard]] bool hasTemporaryBindings() const { return !bound_.empty(); }
  [[nodiscard]] std::size_t spareCount() const { return spare_.size(); }

 private:
  struct Binding {
    std::uint32_t keysym;
    std::uint64_t lastUse;
  };

  void setSymbols(std::uint8_t keycode, std::uint32_t keysym);

  Display* display_;
  int minKeycode_ = 0;
  int maxKeycode_ = 0;
  int symbolsPerKeycode_ = 0;
  std::unordered_map<std::uint32_t, Location> locations_;
  // Keycodes without any symbol in the server's own mapping, and those we bound ourselves.
  std::vector<std::uint8_t> spare_;
  std::map<std::uint8_t, Binding> bound_;
  std::uint64_t uses_ = 0;
};

}  // namespace ombrel
