// For tests: a screensaver on the session bus, as a desktop runs one. It hands out inhibition
// cookies and records Inhibit and UnInhibit calls, can refuse the next Inhibit, and emits
// ActiveChanged when told to. Serves org.freedesktop.ScreenSaver unless given the GNOME names.
// Header-only so that it never ships in the application library.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Tovrand/System/Testing/TestBusService.h"

namespace ombrel::testing {

class TestScreenSaver final : public TestBusService {
 public:
  struct Names {
    std::string busName;
    std::string path;
    std::string interface;
  };
  static Names freedesktop() {
    return {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
            "org.freedesktop.ScreenSaver"};
  }
  static Names gnome() {
    return {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"};
  }

  struct Inhibition {
    std::uint32_t cookie;
    std::string application;
    std::string reason;
  };

  explicit TestScreenSaver(const Names& names = freedesktop(), std::string busAddress = {})
      : TestBusService(std::move(busAddress), names.busName, {{names.path, introspection(names)}}),
        path_(names.path),
        interface_(names.interface) {
    start();
  }
  ~TestScreenSaver() override { stop(); }

  // Every Inhibit call answered with a cookie, in order.
  [[nodiscard]] std::vector<Inhibition> inhibitions() const {
    std::lock_guard lock(mutex_);
    return inhibitions_;
  }
  // The cookie of every UnInhibit call, in order.
  [[nodiscard]] std::vector<std::uint32_t> releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // Inhibitions not released.
  [[nodiscard]] std::size_t heldCount() const {
    std::lock_guard lock(mutex_);
    std::size_t held = 0;
    for (const auto& inhibition : inhibitions_) {
      bool released = false;
      for (auto cookie : releases_) released = released || cookie == inhibition.cookie;
      if (!released) ++held;
    }
    return held;
  }

  // The next Inhibit call gets an error instead of a cookie.
  void failNextInhibit() {
    std::lock_guard lock(mutex_);
    failNext_ = true;
  }

  void emitActiveChanged(bool active) const {
    emit(path_, interface_.c_str(), "ActiveChanged", g_variant_new("(b)", active));
  }

 private:
  static std::string introspection(const Names& names) {
    return "<node><interface name='" + names.interface +
           "'>"
           "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
           "<arg type='u' direction='out'/></method>"
           "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
           "<signal name='ActiveChanged'><arg type='b'/></signal>"
           "</interface></node>";
  }

  GVariant* handle(const std::string&, const std::string& method, GVariant* parameters,
                   GError** error) override {
    std::lock_guard lock(mutex_);
    if (method == "Inhibit") {
      if (failNext_) {
        failNext_ = false;
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "inhibition refused");
        return nullptr;
      }
      const gchar* application = nullptr;
      const gchar* reason = nullptr;
      g_variant_get(parameters, "(&s&s)", &application, &reason);
      // Cookies far from 0 and 1, so that a made-up id does not pass for one.
      std::uint32_t cookie = 7001 + static_cast<std::uint32_t>(inhibitions_.size());
      inhibitions_.push_back({cookie, application, reason});
      return g_variant_new("(u)", cookie);
    }
    guint32 cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    releases_.push_back(cookie);
    return nullptr;
  }

  std::string path_;
  std::string interface_;
  mutable std::mutex mutex_;
  std::vector<Inhibition> inhibitions_;
  std::vector<std::uint32_t> releases_;
  bool failNext_ = false;
};

}  // namespace ombrel::testing
