/*
 * Holds an idle inhibition at the session manager and keeps its cookie in held_. hold() turns to
 * the freedesktop blocker only when the bus reports the session manager's name as unknown.
 * release() compares the number it gets with held_ to decide which of the two services must undo
 * it, so callers hand back exactly what hold() returned.
 */
#include "Tovrand/System/Linux/GnomeSessionSleepBlocker.h"

#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

constexpr char kName[] = "org.gnome.SessionManager";
constexpr char kPath[] = "/org/gnome/SessionManager";

const Logger log{"system"};

}  // namespace

GnomeSessionSleepBlocker::GnomeSessionSleepBlocker(GDBusConnection* bus)
    : bus_(shareBus(bus)), fallback_(bus, {}) {}

GnomeSessionSleepBlocker::~GnomeSessionSleepBlocker() {
  if (held_) release(*held_);
}

std::optional<std::uint32_t> GnomeSessionSleepBlocker::hold(const std::string& reason) {
  if (!bus_) return std::nullopt;
  GError* raw = nullptr;
  GVariantPtr reply(
      g_dbus_connection_call_sync(bus_.get(), kName, kPath, kName, "Inhibit",
                                  g_variant_new("(susu)", ScreenSaverSleepBlocker::kApplicationName,
                                                0u, reason.c_str(), kInhibitIdle),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                  kSystemCallTimeoutMillis, nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply) {
    // Without auto-start, a name nobody owns comes back as this error. Other failures, a timeout
    // for one, end without a hold and do not try the fallback.
    if (error && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
      return fallback_.hold(reason);
    }
    log.notice("session manager Inhibit failed: " + describeBusError(error.get()));
    return std::nullopt;
  }
  guint32 cookie = 0;
  g_variant_get(reply.get(), "(u)", &cookie);
  held_ = cookie;
  return cookie;
}

void GnomeSessionSleepBlocker::release(std::uint32_t assertion) {
  if (!held_ || *held_ != assertion) {
    fallback_.release(assertion);
    return;
  }
  // Cleared before the call, so a failed Uninhibit is logged once and the destructor does not send
  // it again.
  held_.reset();
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), kName, kPath, kName, "Uninhibit", g_variant_new("(u)", assertion), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kSystemCallTimeoutMillis, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) log.notice("session manager Uninhibit failed: " + describeBusError(error.get()));
}

}  // namespace ombrel
