#include "Tovrand/Input/Linux/X11Keymap.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>

namespace ombrel {

X11Keymap::X11Keymap(Display* display) : display_(display) {
  XDisplayKeycodes(display_, &minKeycode_, &maxKeycode_);
  refresh();
}

void X11Keymap::refresh() {
  locations_.clear();
  spare_.clear();
  const int count = maxKeycode_ - minKeycode_ + 1;
  if (count <= 0) return;
  int perKeycode = 0;
  XMemoryPtr<KeySym> symbols(
      XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode_), count, &perKeycode));
  if (!symbols || perKeycode <= 0) return;
  symbolsPerKeycode_ = perKeycode;

  for (int level = 0; level < std::min(2, perKeycode); ++level) {
    for (int i = 0; i < count; ++i) {
      const auto keycode = static_cast<std::uint8_t>(minKeycode_ + i);
      if (bound_.contains(keycode)) continue;
      const KeySym sym = symbols.get()[i * perKeycode + level];
      if (sym == NoSymbol) continue;
      locations_.try_emplace(static_cast<std::uint32_t>(sym), Location{keycode, level});
    }
  }
  for (int i = 0; i < count; ++i) {
    const auto keycode = static_cast<std::uint8_t>(minKeycode_ + i);
    const KeySym* row = symbols.get() + static_cast<std::ptrdiff_t>(i) * perKeycode;
    const bool empty = std::all_of(row, row + perKeycode, [](KeySym s) { return s == NoSymbol; });
    if (empty || bound_.contains(keycode)) spare_.push_back(keycode);
  }
}

std::optional<X11Keymap::Location> X11Keymap::find(std::uint32_t keysym) const {
  auto found = locations_.find(keysym);
  if (found == locations_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::uint8_t> X11Keymap::bindTemporarily(std::uint32_t keysym,
                                                       const std::set<std::uint8_t>& inUse) {
  ++uses_;
  for (auto& [keycode, binding] : bound_) {
    if (binding.keysym == keysym) {
      binding.lastUse = uses_;
      return keycode;
    }
  }
  std::optional<std::uint8_t> chosen;
  for (auto keycode : spare_) {
    if (!bound_.contains(keycode) && !inUse.contains(keycode)) {
      chosen = keycode;
      break;
    }
  }
  if (!chosen) {
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [keycode, binding] : bound_) {
      if (!inUse.contains(keycode) && binding.lastUse < oldest) {
        oldest = binding.lastUse;
        chosen = keycode;
      }
    }
  }
  if (!chosen) return std::nullopt;
  setSymbols(*chosen, keysym);
  bound_[*chosen] = Binding{keysym, uses_};
  return chosen;
}

void X11Keymap::restore(const std::set<std::uint8_t>& keep) {
  if (bound_.empty()) return;
  // A keycode that no longer carries our symbol was remapped by someone else (a layout change):
  // it is theirs now and stays as it is.
  const int count = maxKeycode_ - minKeycode_ + 1;
  int perKeycode = 0;
  XMemoryPtr<KeySym> current(
      XGetKeyboardMapping(display_, static_cast<KeyCode>(minKeycode_), count, &perKeycode));
  for (auto it = bound_.begin(); it != bound_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    const auto index = static_cast<std::ptrdiff_t>(it->first - minKeycode_) * perKeycode;
    const bool stillOurs = current && perKeycode > 0 && current.get()[index] == it->second.keysym;
    if (stillOurs) setSymbols(it->first, NoSymbol);
    it = bound_.erase(it);
  }
}

void X11Keymap::setSymbols(std::uint8_t keycode, std::uint32_t keysym) {
  if (symbolsPerKeycode_ <= 0) return;
  // Both levels of the first group: shift or caps lock held by the remote side cannot change
  // the character.
  std::vector<KeySym> row(static_cast<std::size_t>(symbolsPerKeycode_), NoSymbol);
  row[0] = keysym;
  if (row.size() > 1) row[1] = keysym;
  XChangeKeyboardMapping(display_, keycode, symbolsPerKeycode_, row.data(), 1);
}

}  // namespace ombrel
