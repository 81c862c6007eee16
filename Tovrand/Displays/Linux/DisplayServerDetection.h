// Which set of display layers this session gets: X11 (RandR, MIT-SHM, XTest) or GNOME on Wayland
// (mutter's DisplayConfig, ScreenCast and RemoteDesktop on the session bus). Decided once per
// process from the session's environment and the bus; every layer factory asks here, so nothing
// else knows which window system it drives.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace ombrel {

enum class DisplayServerKind {
  x11,
  gnomeWayland,
  // A Wayland session whose compositor lacks mutter's interfaces: nothing can be captured or
  // driven, and the permission rows say what is missing.
  unsupportedWayland,
};

struct DisplayServerFacts {
  std::string sessionType;  // XDG_SESSION_TYPE
  bool waylandDisplay = false;
  bool x11Display = false;
  bool screenCast = false;
  bool remoteDesktop = false;
  bool displayConfig = false;
  bool operator==(const DisplayServerFacts&) const = default;
};

namespace DisplayServerDetection {

// A Wayland session (by its type, else by a Wayland display without an X one) gets mutter's
// layers when the bus offers both ScreenCast and RemoteDesktop; a session with neither
// display but those interfaces (a headless mutter) gets them too; everything else is X11.
[[nodiscard]] DisplayServerKind choose(const DisplayServerFacts& facts);

// The environment, and the names on `bus` (may be null), each asked with a bounded call.
[[nodiscard]] DisplayServerFacts gather(GDBusConnection* bus);

// For the log and the permission rows: what a Wayland session lacks, empty when nothing.
[[nodiscard]] std::string missingInterfaces(const DisplayServerFacts& facts);
[[nodiscard]] std::string_view name(DisplayServerKind kind);

// Decided on the first call for the whole process, and logged once.
[[nodiscard]] DisplayServerKind current();
// The layers for an X display of that name: an explicit name means X11, empty means current().
[[nodiscard]] DisplayServerKind forDisplay(const std::string& displayName);
[[nodiscard]] const DisplayServerFacts& currentFacts();

}  // namespace DisplayServerDetection
}  // namespace ombrel
