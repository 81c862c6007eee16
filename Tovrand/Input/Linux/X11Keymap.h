// The X server's keyboard mapping as the event poster needs it: which keycode types a keysym,
// and spare keycodes (those without any symbol) to bind a missing keysym to for a while. An X
// client resolves a key event with the mapping it holds when it reads the event, which may be
// long after the event was posted: so a keycode pressed since the last settle() is never given a
// new symbol, and bindings stay until restore(). The mapping is read once and again only after the
// server announced a change by another client: reading it costs a round trip and a few kilobytes.
// Used on the main thread by its event poster.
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

  // Takes the change notices that have arrived, without asking the server, and reads the mapping
  // anew if another client changed it. A change made a moment ago may not have been announced
  // yet: the next call after any round trip on this connection sees it.
  void update();
  // A round trip first, so that every change the server has made so far is seen.
  void updateNow();
  // How often the mapping was read, for tests.
  [[nodiscard]] std::size_t readCount() const { return reads_; }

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

  void read();
  // True when a notice came from a change not made here.
  [[nodiscard]] bool takeNotices();
  void setSymbols(std::uint8_t first, const std::vector<std::uint32_t>& keysyms);

  Display* display_;
  int xkbEventBase_ = -1;
  std::size_t reads_ = 0;
  // The mapping read last is known to be out of date.
  bool stale_ = false;
  // Changes made here whose notices may still come; by request serial.
  struct OwnChange {
    unsigned long serial;
    int first;
    int count;
  };
  std::vector<OwnChange> ownChanges_;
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
