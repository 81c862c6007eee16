// A hot key on X11: passive grabs of one key on the root window of a connection of its own, for
// the modifiers asked and again with Caps Lock, Num Lock and both (the server matches lock
// modifiers exactly), and a watch on the connection in the GLib default main context. A
// combination another client grabbed first is logged once and left to it.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/System/GlobalHotKey.h"

namespace ombrel {

class X11HotKeyGrab final : public HotKeyGrab {
 public:
  // Null when the display cannot be opened or no key of its keyboard has the key code's symbol.
  [[nodiscard]] static std::unique_ptr<X11HotKeyGrab> open(std::uint32_t keyCode,
                                                           std::uint32_t modifiers,
                                                           std::function<void()> pressed,
                                                           const std::string& displayName);
  struct CreateKey {
   private:
    CreateKey() = default;
    friend class X11HotKeyGrab;
  };
  X11HotKeyGrab(CreateKey, XDisplayPtr display, std::function<void()> pressed);
  ~X11HotKeyGrab() override;
  X11HotKeyGrab(const X11HotKeyGrab&) = delete;
  X11HotKeyGrab& operator=(const X11HotKeyGrab&) = delete;

  // The combination in the desktop's notation, such as "Ctrl+Alt+Super+L".
  [[nodiscard]] static std::string describe(std::uint32_t modifiers, std::uint32_t keysym);

 private:
  void grab(std::uint32_t modifiers, std::uint32_t keysym);
  void readEvents();
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);

  XDisplayPtr display_;
  std::function<void()> pressed_;
  std::uint8_t keycode_ = 0;
  // Every modifier state grabbed, for the ungrab.
  std::vector<unsigned> grabbed_;
  guint watch_ = 0;
};

}  // namespace ombrel
