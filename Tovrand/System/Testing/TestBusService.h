// For tests: D-Bus objects served under a bus name from a thread of its own, on its own
// connection, so that the code under test may call it synchronously from the main thread. The
// subclass answers method calls and property reads on that thread. Header-only so that it never
// ships in the application library.
#pragma once

#include <gio/gio.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::testing {

class TestBusService {
 public:
  TestBusService(const TestBusService&) = delete;
  TestBusService& operator=(const TestBusService&) = delete;

  // Whether the name is ours and the object registered.
  [[nodiscard]] bool isServing() const { return serving_; }
  [[nodiscard]] GDBusConnection* connection() const { return connection_; }

  // Safe from any thread.
  void emit(const std::string& path, const char* interface, const char* signal,
            GVariant* parameters) const {
    if (!connection_) return;
    g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface, signal, parameters,
                                  nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 protected:
  struct Object {
    std::string path;
    // A node of one interface.
    std::string introspection;
  };

  // Connects to `busAddress` (empty: the session bus); start() registers the objects and asks
  // for `name`.
  TestBusService(std::string busAddress, std::string name, std::vector<Object> objects)
      : name_(std::move(name)), objects_(std::move(objects)), context_(g_main_context_new()) {
    if (busAddress.empty()) {
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!address) return;
      busAddress = address;
      g_free(address);
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        busAddress.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    for (const auto& object : objects_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection.c_str(), nullptr);
      if (!node) {
        g_object_unref(connection_);
        connection_ = nullptr;
        return;
      }
      nodes_.push_back(node);
    }
  }

  // Starts serving; a subclass calls it at the end of its constructor.
  void start() {
    if (!connection_) return;
    std::promise<bool> registered;
    auto done = registered.get_future();
    thread_ = std::thread([this, &registered] {
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      static const GDBusInterfaceVTable vtable = {
          &TestBusService::onMethodCall, &TestBusService::onGetProperty, nullptr, {}};
      bool all = true;
      for (std::size_t i = 0; i < objects_.size(); ++i) {
        guint id = g_dbus_connection_register_object(connection_, objects_[i].path.c_str(),
                                                     nodes_[i]->interfaces[0], &vtable, this,
                                                     nullptr, nullptr);
        if (id) registrations_.push_back(id);
        all = all && id != 0;
      }
      registered.set_value(all);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    if (!done.get()) return;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    serving_ = result == 1;  // primary owner
  }

  // Stops serving; a subclass calls it first in its destructor, so no call reaches it later.
  void stop() {
    if (!thread_.joinable()) return;
    if (serving_) {
      // Released by the time the reply arrives, so the next test finds the name free.
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      serving_ = false;
    }
    for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    registrations_.clear();
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  virtual ~TestBusService() {
    stop();
    if (loop_) g_main_loop_unref(loop_);
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    for (auto* node : nodes_) g_dbus_node_info_unref(node);
    g_main_context_unref(context_);
  }

  // On the service's thread. Returns the reply's parameters (null for none), or sets `error`.
  virtual GVariant* handle(const std::string& path, const std::string& method, GVariant* parameters,
                           GError** error) = 0;
  // On the service's thread. Null: no such property.
  virtual GVariant* property(const std::string& /*path*/, const std::string& /*name*/) {
    return nullptr;
  }

 private:
  static void onMethodCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                           const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = static_cast<TestBusService*>(self)->handle(path, method, parameters, &error);
    if (error) {
      g_dbus_method_invocation_take_error(invocation, error);
    } else {
      g_dbus_method_invocation_return_value(invocation, reply);
    }
  }
  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                 const gchar* name, GError** error, gpointer self) {
    GVariant* value = static_cast<TestBusService*>(self)->property(path, name);
    if (!value) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return value;
  }

  std::string name_;
  std::vector<Object> objects_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::vector<GDBusNodeInfo*> nodes_;
  std::vector<guint> registrations_;
  bool serving_ = false;
  std::thread thread_;
};

}  // namespace ombrel::testing
