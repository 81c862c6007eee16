/*
 * Sorts the session into one of three display kinds from environment variables and from who owns
 * mutter's names on the session bus. gather() collects the facts, choose() turns them into a kind
 * without touching the environment or the bus, and decision() runs both once and keeps the result.
 * current(), currentFacts() and forDisplay() with an empty name read that stored result, so the
 * first of them to run pays for the bus calls.
 */
#include "Tovrand/Displays/Linux/DisplayServerDetection.h"

#include <cstdlib>
#include <mutex>

#include "Tovrand/Displays/Linux/MutterDBus.h"
#include "Tovrand/System/Linux/DBusBuses.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel::DisplayServerDetection {
namespace {

// A variable that is set but empty counts as unset, so an empty DISPLAY does not suggest an X
// server.
bool envSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Asks the bus daemon itself, so the named service is neither started nor called. A null bus, an
// error or a timeout all read as "not owned", because `owned` changes only when a reply arrives.
bool hasOwner(GDBusConnection* bus, const char* name) {
  if (!bus) return false;
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kSystemCallTimeoutMillis, nullptr, &raw));
  GErrorPtr error(raw);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

struct Decision {
  DisplayServerFacts facts;
  DisplayServerKind kind = DisplayServerKind::x11;
};

// The function-local static is initialised exactly once, even when several threads arrive
// together; the others wait for it. Later changes to the environment or the bus go unnoticed until
// the process restarts.
const Decision& decision() {
  static const Decision decided = [] {
    Decision d;
    auto bus = sessionBus();
    d.facts = gather(bus.get());
    d.kind = choose(d.facts);
    Logger log{"displays"};
    std::string line = "display layers: " + std::string(name(d.kind));
    if (d.kind == DisplayServerKind::unsupportedWayland) {
      line += " (the compositor lacks " + missingInterfaces(d.facts) +
              "; only GNOME's mutter can be captured and driven on Wayland)";
    }
    log.notice(line);
    return d;
  }();
  return decided;
}

}  // namespace

DisplayServerKind choose(const DisplayServerFacts& facts) {
  // DisplayConfig has no say here, though missingInterfaces() lists it.
  const bool mutter = facts.screenCast && facts.remoteDesktop;
  bool wayland = false;
  if (facts.sessionType == "wayland") {
    wayland = true;
  } else if (facts.sessionType == "x11") {
    wayland = false;
  } else if (facts.waylandDisplay && !facts.x11Display) {
    // Reached when the session type is neither "wayland" nor "x11", for example unset or "tty". If
    // both displays are set, no branch matches and the result stays X11.
    wayland = true;
  } else if (!facts.waylandDisplay && !facts.x11Display) {
    wayland = mutter;
  }
  if (!wayland) return DisplayServerKind::x11;
  return mutter ? DisplayServerKind::gnomeWayland : DisplayServerKind::unsupportedWayland;
}

DisplayServerFacts gather(GDBusConnection* bus) {
  DisplayServerFacts facts;
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) facts.sessionType = type;
  facts.waylandDisplay = envSet("WAYLAND_DISPLAY");
  facts.x11Display = envSet("DISPLAY");
  facts.screenCast = hasOwner(bus, MutterDBus::kScreenCastName);
  facts.remoteDesktop = hasOwner(bus, MutterDBus::kRemoteDesktopName);
  facts.displayConfig = hasOwner(bus, MutterDBus::kDisplayConfigName);
  return facts;
}

std::string missingInterfaces(const DisplayServerFacts& facts) {
  std::string missing;
  auto add = [&](bool present, const char* name) {
    if (present) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  add(facts.screenCast, MutterDBus::kScreenCastName);
  add(facts.remoteDesktop, MutterDBus::kRemoteDesktopName);
  add(facts.displayConfig, MutterDBus::kDisplayConfigName);
  return missing;
}

std::string_view name(DisplayServerKind kind) {
  switch (kind) {
    case DisplayServerKind::x11:
      return "X11";
    case DisplayServerKind::gnomeWayland:
      return "GNOME Wayland (mutter ScreenCast and RemoteDesktop)";
    case DisplayServerKind::unsupportedWayland:
      return "unsupported Wayland compositor";
  }
  return "X11";
}

DisplayServerKind current() {
  return decision().kind;
}

DisplayServerKind forDisplay(const std::string& displayName) {
  return displayName.empty() ? current() : DisplayServerKind::x11;
}

const DisplayServerFacts& currentFacts() {
  return decision().facts;
}

}  // namespace ombrel::DisplayServerDetection
