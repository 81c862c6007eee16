/*
 * Wraps GIO's bus lookups so that a failed connection comes back as null with its error freed, and
 * picks the text that logs show.
 */
#include "Tovrand/System/Linux/DBusBuses.h"

#include "TovrandKit/Runtime/Linux/SessionBus.h"

namespace ombrel {
namespace {

DBusConnectionPtr busOf(GBusType type) {
  GError* raw = nullptr;
  DBusConnectionPtr bus(g_bus_get_sync(type, nullptr, &raw));
  GErrorPtr error(raw);
  return bus;
}

}  // namespace

DBusConnectionPtr shareBus(GDBusConnection* bus) {
  return DBusConnectionPtr(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr);
}

DBusConnectionPtr sessionBus() {
  if (!sessionBusConfigured()) return nullptr;
  return busOf(G_BUS_TYPE_SESSION);
}

DBusConnectionPtr systemBus() {
  return busOf(G_BUS_TYPE_SYSTEM);
}

std::string describeBusError(const GError* error) {
  if (!error) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) {
    // The remote name is a newly allocated copy, so it is taken into a string before being freed.
    char* name = g_dbus_error_get_remote_error(error);
    std::string text = name ? name : "remote error";
    g_free(name);
    return text;
  }
  return error->message ? error->message : "unknown error";
}

}  // namespace ombrel
