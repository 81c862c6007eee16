// Keeps the display awake on Linux: an org.freedesktop.ScreenSaver inhibition on the session bus
// (the desktop's screensaver and power manager honour it), or, where the bus has no such
// service, the X screensaver suspended and DPMS turned off on a connection of its own, both put
// back on release. Used by KeepAwake on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/System/KeepAwake.h"
#include "Tovrand/System/Linux/DBusBuses.h"

namespace ombrel {

class ScreenSaverSleepBlocker final : public DisplaySleepBlocker {
 public:
  static constexpr char kApplicationName[] = "Ombrel";

  // `bus` may be null (no session bus): then only the X display is used.
  ScreenSaverSleepBlocker(GDBusConnection* bus, std::string displayName);
  ~ScreenSaverSleepBlocker() override;
  ScreenSaverSleepBlocker(const ScreenSaverSleepBlocker&) = delete;
  ScreenSaverSleepBlocker& operator=(const ScreenSaverSleepBlocker&) = delete;

  [[nodiscard]] std::optional<std::uint32_t> hold(const std::string& reason) override;
  void release(std::uint32_t assertion) override;

 private:
  enum class Inhibit { held, noService, failed };
  [[nodiscard]] Inhibit inhibit(const std::string& reason, std::uint32_t& cookie);
  [[nodiscard]] bool suspendX();
  void resumeX();

  DBusConnectionPtr bus_;
  std::string displayName_;
  // While the X fallback holds: its connection (the server ends the suspension when the
  // connection closes), and whether DPMS was on before, to turn it back on.
  XDisplayPtr xDisplay_;
  bool dpmsWasOn_ = false;
  std::uint32_t xAssertion_ = 0;
  std::uint32_t nextXAssertion_ = 1;
};

}  // namespace ombrel
