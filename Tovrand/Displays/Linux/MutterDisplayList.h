// The displays of a GNOME Wayland session: the monitors of mutter's DisplayConfig
// (GetCurrentState), one per monitor in a logical monitor, in mutter's order. A display's id is
// a hash of its connector (stable while it stays plugged in), its name the monitor's display
// name, its rectangle the logical monitor's in the layout's coordinates, and the primary logical
// monitor's first monitor is the main display. Used on one thread at a time; with watchChanges()
// it keeps the list and reads it again when mutter reports MonitorsChanged, so that asking
// costs no round trip.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tovrand/Displays/DisplayList.h"
#include "Tovrand/System/Linux/DBusBuses.h"

namespace ombrel {

struct MutterMonitor {
  std::string connector;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The current mode's size in pixels, which a screen cast of the monitor delivers.
  std::int32_t pixelWidth = 0;
  std::int32_t pixelHeight = 0;
  double scale = 1.0;
  bool primary = false;
  bool operator==(const MutterMonitor&) const = default;
};

class MutterDisplayList final : public DisplayList {
 public:
  // `bus` null: the session bus.
  explicit MutterDisplayList(DBusConnectionPtr bus = {});
  ~MutterDisplayList() override;
  MutterDisplayList(const MutterDisplayList&) = delete;
  MutterDisplayList& operator=(const MutterDisplayList&) = delete;

  // Subscribes to MonitorsChanged on the calling thread's default main context; from then on
  // the list is read again only after a change. `onChanged` (may be empty) runs on that
  // context after each change has been read.
  void watchChanges(std::function<void()> onChanged = {});

  [[nodiscard]] std::vector<DisplayDescription> displays() override;
  [[nodiscard]] std::optional<DisplayDescription> mainDisplay() override;
  // With connector and scale; read anew unless watching.
  [[nodiscard]] std::vector<MutterMonitor> monitors();
  [[nodiscard]] std::optional<MutterMonitor> monitor(std::uint32_t id);

  // One bounded call to GetCurrentState.
  [[nodiscard]] static std::expected<std::vector<MutterMonitor>, std::string> read(
      GDBusConnection* bus);
  // The reply of GetCurrentState, type (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}).
  [[nodiscard]] static std::vector<MutterMonitor> parseCurrentState(GVariant* state);
  [[nodiscard]] static std::uint32_t displayId(const std::string& connector);
  [[nodiscard]] static DisplayDescription describe(const MutterMonitor& monitor);

 private:
  static void monitorsChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant*, gpointer self);

  DBusConnectionPtr bus_;
  guint subscription_ = 0;
  std::function<void()> onChanged_;
  std::optional<std::vector<MutterMonitor>> cached_;
};

}  // namespace ombrel
