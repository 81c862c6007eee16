// For tests: runs the GLib default main context (where the system services receive D-Bus
// signals, X events and GlibMainQueue tasks) until a condition holds, with a generous bound
// instead of a sleep. Header-only so that it never ships in the application library.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>

namespace ombrel::testing {

// True when `done` held before `limit` passed.
inline bool runMainContextUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  bool expired = false;
  GSource* guard = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      guard,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(guard, nullptr);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  g_source_destroy(guard);
  g_source_unref(guard);
  return done();
}

// Runs what is ready on the default context now, without waiting.
inline void runMainContextPending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Returns once the bus daemon has handled every message `bus` sent so far (signal matches
// included), so that a signal emitted afterwards reaches the subscriptions made before.
inline void roundTrip(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace ombrel::testing
