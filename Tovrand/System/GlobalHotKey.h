// One system-wide keyboard shortcut that runs an action on the main thread: the application uses
// it to pause the host at once. The application creates one and keeps it; it lives on the main
// thread. Grabbing the key is the platform's business (HotKeyGrab): on Linux, a passive key grab
// on the X root window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TovrandKit/Runtime/MainQueue.h"

namespace ombrel {

// The modifier mask of a hot key, in the remote keyboard's (the phone's Mac-style) bits.
namespace HotKeyModifier {
inline constexpr std::uint32_t command = 256;
inline constexpr std::uint32_t shift = 512;
inline constexpr std::uint32_t option = 2048;
inline constexpr std::uint32_t control = 4096;
}  // namespace HotKeyModifier

// The platform's registration of one key combination: reports each press on the main thread
// until destroyed.
class HotKeyGrab {
 public:
  virtual ~HotKeyGrab() = default;
};

class GlobalHotKey {
 public:
  using Action = std::function<void()>;

  // The application's own: control+option+command+L.
  static constexpr std::uint32_t kPauseKeyCode = 37;
  static constexpr std::uint32_t kPauseModifiers =
      HotKeyModifier::command | HotKeyModifier::option | HotKeyModifier::control;

  // Registers at once. `keyCode` is a virtual key code as the remote keyboard sends it; the
  // display is the one named (empty: DISPLAY). A key that cannot be registered never fires.
  GlobalHotKey(std::uint32_t keyCode, std::uint32_t modifiers, Action action, MainQueue& queue,
               const std::string& displayName = {});
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;
  // Unregisters; a press already queued then runs nothing.
  ~GlobalHotKey();

  [[nodiscard]] bool isRegistered() const { return grab_ != nullptr; }

 private:
  MainQueue& queue_;
  // Shared with the tasks posted for presses, which hold it weakly.
  std::shared_ptr<Action> action_;
  std::unique_ptr<HotKeyGrab> grab_;
};

// Grabs the combination; `pressed` runs on the main thread for each press. Null when the
// combination cannot be grabbed at all (no display, no such key); a combination another program
// holds is grabbed as far as it can be and is not an error.
[[nodiscard]] std::unique_ptr<HotKeyGrab> makeSystemHotKeyGrab(std::uint32_t keyCode,
                                                               std::uint32_t modifiers,
                                                               std::function<void()> pressed,
                                                               const std::string& displayName);

}  // namespace ombrel
