// Owners for the GIO handles the Linux system services hold, and the buses they talk to. The
// session and system bus connections are GIO's shared ones, so every service of the process
// uses one connection per bus.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel {

using DBusConnectionPtr = CHandle<GDBusConnection, g_object_unref>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;
using GErrorPtr = CHandle<GError, g_error_free>;

// A new reference to `bus`, or null.
[[nodiscard]] DBusConnectionPtr shareBus(GDBusConnection* bus);

// The user's session bus, or null when none is configured. GIO's fallback to an X11 autolaunch
// (which starts a bus of its own) is never tried.
[[nodiscard]] DBusConnectionPtr sessionBus();
// The system bus, or null where there is none (containers, minimal systems).
[[nodiscard]] DBusConnectionPtr systemBus();

// Bounds every synchronous call of the system services: they run on the main thread, which a
// slow or hung service must not hold for long.
inline constexpr int kSystemCallTimeoutMillis = 1000;

// The error's D-Bus name when it came from the bus or a service, else GIO's message; for logs.
[[nodiscard]] std::string describeBusError(const GError* error);

}  // namespace ombrel
