// Posts planned input events into an X server with the XTEST extension: pointer motion and
// buttons at root window coordinates, wheel steps for scrolling, keys by keysym through the
// server's keymap, and text character by character (binding a spare keycode for a character the
// keymap lacks). Long text goes in parts, one per turn of the main loop. Owns its X connection;
// used on the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/Input/EventPoster.h"
#include "Tovrand/Input/Linux/X11Keymap.h"
#include "Tovrand/Input/WheelSteps.h"

namespace ombrel {

class X11EventPoster final : public EventPoster {
 public:
  // Null when the display cannot be opened or lacks XTEST. An empty name means DISPLAY.
  [[nodiscard]] static std::unique_ptr<X11EventPoster> open(const std::string& displayName = {});
  ~X11EventPoster() override;
  X11EventPoster(const X11EventPoster&) = delete;
  X11EventPoster& operator=(const X11EventPoster&) = delete;

  [[nodiscard]] std::optional<DisplayPoint> pointerLocation() override;
  [[nodiscard]] std::optional<Rest> post(const PlannedEvent& event) override;
  void flush() override;
  void sync() override;
  void restoreKeymap() override;

  // The connection, for a display list that reads through it.
  [[nodiscard]] Display* display() const { return display_.get(); }
  // How often the keyboard mapping was read, for tests.
  [[nodiscard]] std::size_t keymapReads() const { return keymap_.readCount(); }

  // Characters typed between two syncs: a turn of the main loop stays short, and so does the
  // burst of key events every client on the desktop gets.
  static constexpr std::size_t kCharactersPerTurn = 1024;

 private:
  explicit X11EventPoster(XDisplayPtr display);

  void postMouse(const PlannedEvent::Mouse& mouse);
  void postScroll(const PlannedEvent::Scroll& scroll);
  [[nodiscard]] std::optional<Rest> postKey(const PlannedEvent::Key& key);
  [[nodiscard]] std::optional<Rest> typeText(const std::string& text);
  void wheel(unsigned button, std::int64_t steps);
  void tap(std::uint8_t keycode);
  [[nodiscard]] std::set<std::uint8_t> heldKeycodes() const;

  XDisplayPtr display_;
  X11Keymap keymap_;
  // Keys pressed for the remote side, by its key code, with the keycode actually pressed, so the
  // release reaches the same key even if the mapping changed in between.
  std::map<std::uint16_t, std::uint8_t> pressedKeys_;
  // Buttons pressed here, released if this poster goes away while they are down.
  std::set<unsigned> pressedButtons_;
  unsigned pointerButtons_ = 0;
  WheelSteps wheelSteps_;
  std::size_t typedSinceSync_ = 0;
  bool waitingForReaders_ = false;
};

}  // namespace ombrel
