/*
 * Wraps a blocking D-Bus call so that a missing bus and a failed call both come back as an error
 * string, the latter prefixed with the interface and method.
 */
#include "Tovrand/Displays/Linux/MutterDBus.h"

namespace ombrel::MutterDBus {

std::expected<GVariantPtr, std::string> call(GDBusConnection* bus, const char* name,
                                             const char* path, const char* interface,
                                             const char* method, GVariant* parameters,
                                             const GVariantType* replyType, int timeoutMillis) {
  if (!bus) {
    // Sinking first turns a floating reference into an owned one, so the unref releases the
    // parameters here just as the bus call would have consumed them.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return std::unexpected(std::string("no session bus"));
  }
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                replyType, G_DBUS_CALL_FLAGS_NONE, timeoutMillis,
                                                nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply) {
    return std::unexpected(std::string(interface) + "." + method + ": " +
                           describeBusError(error.get()));
  }
  return reply;
}

}  // namespace ombrel::MutterDBus
