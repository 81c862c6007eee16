// The session's lock state on Linux. The initial value is logind's LockedHint of the caller's
// session (found by process id, else by XDG_SESSION_ID) on the system bus; changes come from
// logind's Lock and Unlock signals and LockedHint changes of that session, and from the
// screensaver's ActiveChanged on the session bus (both the freedesktop and the GNOME interface).
// Lives on the main thread; signals are delivered on the GLib context that is the thread's
// default when the object is made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tovrand/System/Linux/DBusBuses.h"
#include "Tovrand/System/LockMonitor.h"

namespace ombrel {

class LogindLockSignals final : public LockSignals {
 public:
  // Either bus may be null (not there). `sessionId` is the fallback when logind does not know
  // this process's session.
  LogindLockSignals(GDBusConnection* systemBus, GDBusConnection* sessionBus,
                    std::optional<std::string> sessionId);
  ~LogindLockSignals() override;
  LogindLockSignals(const LogindLockSignals&) = delete;
  LogindLockSignals& operator=(const LogindLockSignals&) = delete;

  [[nodiscard]] bool currentlyLocked() override;
  void observe(std::function<void(bool locked)> report) override;

  // logind's object path of the session followed; empty when none was found.
  [[nodiscard]] const std::string& sessionPath() const { return sessionPath_; }

 private:
  struct Subscription {
    GDBusConnection* bus;
    guint id;
  };

  [[nodiscard]] std::string findSession(const std::optional<std::string>& sessionId) const;
  void subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                 const char* member, const char* path, const char* arg0,
                 GDBusSignalCallback callback);
  void report(bool locked);

  static void onSessionSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* member, GVariant*, gpointer self);
  static void onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer self);
  static void onActiveChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* parameters, gpointer self);

  DBusConnectionPtr systemBus_;
  DBusConnectionPtr sessionBus_;
  std::string sessionPath_;
  std::function<void(bool)> report_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace ombrel
