// Keeps the display awake in a GNOME Wayland session: an idle inhibition from
// org.gnome.SessionManager (flag 8, "idle"), which gnome-shell and the power plugin honour; the X
// screensaver cannot be reached there. Where the bus has no session manager it falls back to the
// freedesktop screensaver. Used by KeepAwake on the main thread; calls are bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Tovrand/System/KeepAwake.h"
#include "Tovrand/System/Linux/DBusBuses.h"
#include "Tovrand/System/Linux/ScreenSaverSleepBlocker.h"

namespace ombrel {

class GnomeSessionSleepBlocker final : public DisplaySleepBlocker {
 public:
  static constexpr std::uint32_t kInhibitIdle = 8;

  // `bus` may be null (no session bus): then nothing is held.
  explicit GnomeSessionSleepBlocker(GDBusConnection* bus);
  ~GnomeSessionSleepBlocker() override;
  GnomeSessionSleepBlocker(const GnomeSessionSleepBlocker&) = delete;
  GnomeSessionSleepBlocker& operator=(const GnomeSessionSleepBlocker&) = delete;

  [[nodiscard]] std::optional<std::uint32_t> hold(const std::string& reason) override;
  void release(std::uint32_t assertion) override;

 private:
  DBusConnectionPtr bus_;
  ScreenSaverSleepBlocker fallback_;
  // The cookies the session manager handed out and still holds.
  std::optional<std::uint32_t> held_;
};

}  // namespace ombrel
