// Posts planned input events into a GNOME Wayland session through mutter's RemoteDesktop: the
// session of the running capture (MutterRemoteDesktop::current), so input reaches the display
// the phone sees; absolute pointer motion on its stream, evdev buttons, discrete wheel steps,
// and keys and text as keysyms, which mutter types through its own keymap, shift levels
// included. mutter 43's RemoteDesktop offers no way to bind a keysym its keymap lacks (no keymap
// of ours, no keycode to rebind): such characters are lost without a word from mutter, and the
// poster says so once, at the first text with a character beyond ASCII. Without a running
// capture there is no session and input is dropped. Calls are sent without waiting for their
// answers; used on the main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "Tovrand/Displays/Linux/MutterRemoteDesktop.h"
#include "Tovrand/Input/EventPoster.h"
#include "Tovrand/Input/WheelSteps.h"

namespace ombrel {

class MutterEventPoster final : public EventPoster {
 public:
  MutterEventPoster() = default;
  // Releases what this poster pressed in a session that still runs.
  ~MutterEventPoster() override;
  MutterEventPoster(const MutterEventPoster&) = delete;
  MutterEventPoster& operator=(const MutterEventPoster&) = delete;

  // Wayland tells no client where the pointer is: this is where it was last put.
  [[nodiscard]] std::optional<DisplayPoint> pointerLocation() override;
  [[nodiscard]] std::optional<Rest> post(const PlannedEvent& event) override;
  void flush() override;
  void sync() override;
  void restoreKeymap() override {}

 private:
  // The current session; when it is another than before, what was pressed in the old one is
  // forgotten (mutter released it with the session).
  [[nodiscard]] MutterRemoteDesktop::Current session();
  void postMouse(const MutterRemoteDesktop::Current& session, const PlannedEvent::Mouse& mouse);
  void postScroll(MutterRemoteDesktop& session, const PlannedEvent::Scroll& scroll);
  void postKey(MutterRemoteDesktop& session, const PlannedEvent::Key& key);
  void typeText(MutterRemoteDesktop& session, const std::string& text);
  void releaseHeld();

  std::weak_ptr<MutterRemoteDesktop> session_;
  std::optional<DisplayPoint> location_;
  // Keys pressed for the remote side, by its key code, with the keysym pressed.
  std::map<std::uint16_t, std::uint32_t> pressedKeys_;
  std::set<std::int32_t> pressedButtons_;
  WheelSteps wheelSteps_;
  bool toldKeymapLimit_ = false;
};

}  // namespace ombrel
