#include "Tovrand/Input/Linux/X11Keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>

namespace ombrel {

namespace {

struct Notices {
  int xkbEventBase;
};

Bool isMappingNotice(Display*, XEvent* event, XPointer data) {
  const int xkb = reinterpret_cast<const Notices*>(data)->xkbEventBase;
  return event->type == MappingNotify || (xkb >= 0 && event->type == xkb);
}

}  // namespace

X11Keymap::X11Keymap(Display* display) : display_(display) {
  XDisplayKeycodes(display_, &minKeycode_, &maxKeycode_);
  // Xlib turns XKB on for every connection, and the server then sends such a client no core
  // MappingNotify unless it asked for the keyboard's map notices.
  int opcode = 0;
  int eventBase = 0;
  int errorBase = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(display_, &opcode, &eventBase, &errorBase, &major, &minor)) {
    constexpr unsigned long kNotices = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(display_, XkbUseCoreKbd, kNotices, kNotices);
    xkbEventBase_ = eventBase;
  }
  read();
}

void X11Keymap::update() {
  if (takeNotices()) stale_ = true;
  if (stale_) read();
}

void X11Keymap::updateNow() {
  XSync(display_, False);
  update();
}

bool X11Keymap::takeNotices() {
  bool foreign = false;
  Notices notices{xkbEventBase_};
  XEvent event;
  // Reads what the socket holds before it gives up, without waiting for the server.
  while (XCheckIfEvent(display_, &event, isMappingNotice, reinterpret_cast<XPointer>(&notices))) {
    unsigned long serial = 0;
    int first = 0;
    int count = 0;
    if (event.type == MappingNotify) {
      if (event.xmapping.request == MappingPointer) continue;
      // Nothing here changes the modifier map.
      if (event.xmapping.request == MappingModifier) {
        XRefreshKeyboardMapping(&event.xmapping);
        foreign = true;
        continue;
      }
      serial = event.xmapping.serial;
      first = event.xmapping.first_keycode;
      count = event.xmapping.count;
    } else {
      auto& xkb = reinterpret_cast<XkbEvent&>(event);
      // Also sent when another keyboard device becomes the core keyboard's source: its map is
      // the core keyboard's now.
      if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
        foreign = true;
        continue;
      }
      if (xkb.any.xkb_type != XkbMapNotify) continue;
      serial = xkb.map.serial;
      first = xkb.map.first_key_sym;
      count = xkb.map.num_key_syms;
    }
    // A change here and another client's right after it carry the same serial; the keys tell
    // them apart.
    const bool own = std::any_of(ownChanges_.begin(), ownChanges_.end(), [&](const OwnChange& c) {
      return c.serial == serial &&
             (count == 0 || (first >= c.first && first + count <= c.first + c.count));
    });
    if (own) continue;
    foreign = true;
    // Only for Xlib's own lookups; refreshing after our own changes would cost a round trip
    // for every binding.
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else {
      XkbRefreshKeyboardMapping(&reinterpret_cast<XkbEvent&>(event).map);
    }
  }
  // Notices come in request order: once a later request was answered, every notice of an
  // earlier change has been taken.
  const auto answered = LastKnownRequestProcessed(display_);
  std::erase_if(ownChanges_, [&](const OwnChange& c) { return c.serial < answered; });
  return foreign;
}

void X11Keymap::read() {
  ++reads_;
  stale_ = false;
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

X11Keymap::Binding X11Keymap::bindTemporarily(std::uint32_t keysym,
                                              const std::set<std::uint8_t>& inUse) {
  ++uses_;
  for (auto& [keycode, binding] : bound_) {
    if (binding.keysym == keysym) {
      binding.lastUse = uses_;
      unsettled_.insert(keycode);
      return {keycode};
    }
  }
  const auto rebindable = [&](std::uint8_t keycode) {
    return !inUse.contains(keycode) && !unsettled_.contains(keycode);
  };
  std::optional<std::uint8_t> chosen;
  for (auto keycode : spare_) {
    if (!bound_.contains(keycode) && rebindable(keycode)) {
      chosen = keycode;
      break;
    }
  }
  if (!chosen) {
    std::uint64_t oldest = UINT64_MAX;
    for (const auto& [keycode, binding] : bound_) {
      if (rebindable(keycode) && binding.lastUse < oldest) {
        oldest = binding.lastUse;
        chosen = keycode;
      }
    }
  }
  if (!chosen) {
    const bool waiting = std::any_of(spare_.begin(), spare_.end(), [&](std::uint8_t keycode) {
      return !inUse.contains(keycode) && unsettled_.contains(keycode);
    });
    return {std::nullopt, waiting};
  }
  bound_[*chosen] = Bound{keysym, uses_};
  unapplied_.insert(*chosen);
  unsettled_.insert(*chosen);
  return {chosen};
}

void X11Keymap::applyBindings() {
  // Runs of neighbouring keycodes go in one change each.
  while (!unapplied_.empty()) {
    const auto first = *unapplied_.begin();
    std::vector<std::uint32_t> keysyms;
    auto next = static_cast<unsigned>(first);
    while (next <= 255 && unapplied_.contains(static_cast<std::uint8_t>(next))) {
      keysyms.push_back(bound_.at(static_cast<std::uint8_t>(next)).keysym);
      unapplied_.erase(static_cast<std::uint8_t>(next));
      ++next;
    }
    setSymbols(first, keysyms);
  }
}

void X11Keymap::settle() {
  unsettled_.clear();
}

void X11Keymap::restore(const std::set<std::uint8_t>& keep) {
  applyBindings();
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
    if (stillOurs) {
      setSymbols(it->first, {NoSymbol});
    } else {
      // Its new symbol belongs in locations_, and it is no longer spare.
      stale_ = true;
    }
    it = bound_.erase(it);
  }
}

void X11Keymap::setSymbols(std::uint8_t first, const std::vector<std::uint32_t>& keysyms) {
  if (symbolsPerKeycode_ <= 0 || keysyms.empty()) return;
  // Both levels of the first group: shift or caps lock held by the remote side cannot change
  // the character.
  const auto per = static_cast<std::size_t>(symbolsPerKeycode_);
  std::vector<KeySym> rows(per * keysyms.size(), NoSymbol);
  for (std::size_t i = 0; i < keysyms.size(); ++i) {
    rows[i * per] = keysyms[i];
    if (per > 1) rows[i * per + 1] = keysyms[i];
  }
  ownChanges_.push_back({NextRequest(display_), first, static_cast<int>(keysyms.size())});
  XChangeKeyboardMapping(display_, first, symbolsPerKeycode_, rows.data(),
                         static_cast<int>(keysyms.size()));
}

}  // namespace ombrel
