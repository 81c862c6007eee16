// For tests: the part of logind that the lock monitor reads, on a bus of the test's choosing (the
// test session bus plays the system bus). One session, found by process id (unless told not to)
// and by its id; its LockedHint may be absent; it emits Lock, Unlock and LockedHint changes when
// told to. Header-only so that it never ships in the application library.
#pragma once

#include <optional>
#include <string>

#include "Tovrand/System/Testing/TestBusService.h"

namespace ombrel::testing {

class FakeLogind final : public TestBusService {
 public:
  static constexpr char kSessionId[] = "c7";
  static constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c7";
  static constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";

  // `lockedHint` absent: the session has no such property.
  explicit FakeLogind(std::optional<bool> lockedHint, bool knowsProcesses = true,
                      std::string busAddress = {})
      : TestBusService(std::move(busAddress), "org.freedesktop.login1",
                       {{"/org/freedesktop/login1", kManagerIntrospection},
                        {kSessionPath, sessionIntrospection(lockedHint.has_value())}}),
        lockedHint_(lockedHint),
        knowsProcesses_(knowsProcesses) {
    start();
  }
  ~FakeLogind() override { stop(); }

  void emitLock() const { emit(kSessionPath, kSessionInterface, "Lock", nullptr); }
  void emitUnlock() const { emit(kSessionPath, kSessionInterface, "Unlock", nullptr); }
  void emitLockedHint(bool locked) const {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", kSessionInterface, &changed, nullptr));
  }

 private:
  static constexpr char kManagerIntrospection[] =
      "<node><interface name='org.freedesktop.login1.Manager'>"
      "<method name='GetSession'><arg type='s' direction='in'/>"
      "<arg type='o' direction='out'/></method>"
      "<method name='GetSessionByPID'><arg type='u' direction='in'/>"
      "<arg type='o' direction='out'/></method>"
      "</interface></node>";

  static std::string sessionIntrospection(bool hasLockedHint) {
    return std::string("<node><interface name='") + kSessionInterface + "'>" +
           (hasLockedHint ? "<property name='LockedHint' type='b' access='read'/>" : "") +
           "<signal name='Lock'/><signal name='Unlock'/></interface></node>";
  }

  GVariant* handle(const std::string&, const std::string& method, GVariant* parameters,
                   GError** error) override {
    if (method == "GetSessionByPID" && knowsProcesses_) {
      return g_variant_new("(o)", kSessionPath);
    }
    if (method == "GetSession") {
      const gchar* id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      if (std::string(id) == kSessionId) return g_variant_new("(o)", kSessionPath);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "no session");
    return nullptr;
  }

  GVariant* property(const std::string&, const std::string& name) override {
    if (name == "LockedHint" && lockedHint_) return g_variant_new_boolean(*lockedHint_);
    return nullptr;
  }

  std::optional<bool> lockedHint_;
  bool knowsProcesses_;
};

}  // namespace ombrel::testing
