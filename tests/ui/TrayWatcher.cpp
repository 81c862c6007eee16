// A StatusNotifierWatcher of our own for the test session bus: it claims the watcher's name,
// says a tray host is registered (what Qt asks before it offers a tray icon), and prints one line
// per item that registers: "registered SERVICE OBJECT_PATH". "ready" comes first, once the name
// is ours. Runs until SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Serves one D-Bus object on the session bus and turns each registration into a line on standard
// output and a signal on the bus. main() parses this XML, asks for the name and runs the GLib
// loop; everything after that happens in callbacks on that loop, which share one Watcher through
// their data pointer. The loop ends on a signal, on a failed object registration or on losing the
// name, and main() then releases what it made. GLib checks incoming calls against this
// description, so a method or property must be declared here to reach onCall or onProperty.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Lives on main()'s stack, which is enough because the callbacks run inside g_main_loop_run. The
// array owns its strings and frees them with g_free, so entries must come from g_strdup or another
// GLib allocation.
struct Watcher {
  GMainLoop* loop = nullptr;
  GPtrArray* items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* node = nullptr;
};

void onCall(GDBusConnection* connection, const gchar* sender, const gchar* path,
            const gchar* interface, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* argument = nullptr;
    // "&s" lends a pointer into parameters: it is not freed here, and the text is copied into
    // std::string before being kept.
    g_variant_get(parameters, "(&s)", &argument);
    // An item names its service, or only its object path on the caller's connection.
    std::string service = argument[0] == '/' ? sender : argument;
    // A caller ":1.7" passing "/Item" gives ":1.7" and "/Item"; one passing "org.example.App"
    // gives that name and the default path.
    std::string objectPath = argument[0] == '/' ? argument : "/StatusNotifierItem";
    g_ptr_array_add(watcher->items, g_strdup((service + objectPath).c_str()));
    std::printf("registered %s %s\n", service.c_str(), objectPath.c_str());
    // Standard output to a pipe is fully buffered, so without the flush a reading test would not
    // see the line in time.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, path, interface,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (service + objectPath).c_str()), nullptr);
  }
  // RegisterStatusNotifierHost comes straight here: it is acknowledged and changes nothing, since
  // a host is always reported.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* property, GError**, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The one declared property left is the item list, so no name check is needed. With no items the
  // builder still yields a valid empty array, as its type is given up front.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < watcher->items->len; ++i) {
    g_variant_builder_add(&builder, "s", static_cast<const char*>(watcher->items->pdata[i]));
  }
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kVTable = {onCall, onProperty, nullptr, {}};

void onBus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  GError* error = nullptr;
  // GLib calls this before it requests the name, so the object already answers when clients see
  // the name appear.
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                    watcher->node->interfaces[0], &kVTable, watcher, nullptr,
                                    &error);
  if (error != nullptr) {
    std::fprintf(stderr, "tray watcher: %s\n", error->message);
    g_error_free(error);
    g_main_loop_quit(watcher->loop);
  }
}

void onName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// GLib also calls this when there is no bus connection at all.
void onNameLost(GDBusConnection*, const gchar* name, gpointer data) {
  std::fprintf(stderr, "tray watcher: could not own %s\n", name);
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

gboolean onSignal(gpointer data) {
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  Watcher watcher;
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  watcher.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // GLib delivers these signals as loop callbacks, not in a signal handler, so onSignal may call
  // GLib and the loop unwinds normally.
  g_unix_signal_add(SIGTERM, onSignal, &watcher);
  g_unix_signal_add(SIGINT, onSignal, &watcher);
  auto owner =
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                     G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName, onNameLost, &watcher, nullptr);
  g_main_loop_run(watcher.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(watcher.node);
  g_ptr_array_unref(watcher.items);
  g_main_loop_unref(watcher.loop);
  return 0;
}
