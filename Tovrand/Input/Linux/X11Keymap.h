// The X server's keyboard mapping as the event poster needs it: which keycode types a keysym,
// and spare keycodes (those without any symbol) to bind a missing keysym to for a while. An X
// client resolves a key event with the mapping it holds when it reads the event, which may be
// long after the event was posted: so a keycode pressed since the last settle() is never given a
// new symbol, and bindings stay until restore(). Used on the main thread by its event poster.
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

  struct Binding {
    // Types the keysym at every shift level once applyBindings() has run.
    std::optional<std::uint8_t> keycode;
    // No keycode now, but one after settle(): every spare was pressed since the last one.
    bool mustSettle = false;
  };
  // A keycode for keysym: a temporary binding made earlier, a free spare keycode, or the least
  // recently used binding that was not pressed since the last settle(). Keycodes in `inUse`
  // (held down) are never rebound. Counts the keycode as pressed.
  [[nodiscard]] Binding bindTemporarily(std::uint32_t keysym, const std::set<std::uint8_t>& inUse);
  // Writes the bindings made since the last call to the server, in as few mapping changes as
  // the keycodes allow: every change is broadcast to every client, which then fetches the
  // mapping anew.
  void applyBindings();
  // Clients have read every key event posted so far: their keycodes may be rebound.
  void settle();

  // Returns every temporarily bound keycode, except those in `keep`, to no symbol.
  void restore(const std::set<std::uint8_t>& keep = {});
  [[nodiscard]] bool hasTemporaryBindings() const { return !bound_.empty(); }
  [[nodiscard]] std::size_t spareCount() const { return spare_.size(); }

 private:
  struct Bound {
    std::uint32_t keysym;
    std::uint64_t lastUse;
  };

  void setSymbols(std::uint8_t first, const std::vector<std::uint32_t>& keysyms);

  Display* display_;
  int minKeycode_ = 0;
  int maxKeycode_ = 0;
  int symbolsPerKeycode_ = 0;
  std::unordered_map<std::uint32_t, Location> locations_;
  // Keycodes without any symbol in the server's own mapping, and those we bound ourselves.
  std::vector<std::uint8_t> spare_;
  std::map<std::uint8_t, Bound> bound_;
  // Bound but not yet written to the server.
  std::set<std::uint8_t> unapplied_;
  // Pressed since the last settle(): their symbol must stay until clients have read the press.
  std::set<std::uint8_t> unsettled_;
  std::uint64_t uses_ = 0;
};

}  // namespace ombrel
