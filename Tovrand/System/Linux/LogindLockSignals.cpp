/*
 * Finds this process's logind session once, at construction, and keeps its object path as the key
 * for everything asked of logind. The initial state is a synchronous property read, while later
 * changes arrive through GDBus callbacks that unpack their signal and pass a bool to the one
 * stored callback. The sources are not compared with each other, so one lock can be reported more
 * than once. An empty session path switches off the logind half and leaves the screensaver signals
 * working.
 */
#include "Tovrand/System/Linux/LogindLockSignals.h"

#include <unistd.h>

#include <cstdlib>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

const Logger log{"lockMonitor"};

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr const char* kScreenSaverInterfaces[] = {"org.freedesktop.ScreenSaver",
                                                  "org.gnome.ScreenSaver"};

// Synchronous on the main thread, at creation only, bounded by the short timeout.
GVariantPtr callLogind(GDBusConnection* bus, const char* path, const char* interface,
                       const char* method, GVariant* parameters, const GVariantType* replyType) {
  // A floating `parameters` variant is consumed by the call, so callers pass g_variant_new results
  // without freeing them. A reply that does not match `replyType` is an error too, so a non-null
  // reply can be unpacked without another check of its outer type.
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(bus, kLogindName, path, interface, method,
                                                parameters, replyType, G_DBUS_CALL_FLAGS_NONE,
                                                kSystemCallTimeoutMillis, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) log.debug(std::string("logind ") + method + " failed: " + describeBusError(raw));
  return reply;
}

}  // namespace

LogindLockSignals::LogindLockSignals(GDBusConnection* systemBus, GDBusConnection* sessionBus,
                                     std::optional<std::string> sessionId)
    : systemBus_(shareBus(systemBus)), sessionBus_(shareBus(sessionBus)) {
  // Runs after both buses are stored, because findSession reads systemBus_. Without a system bus
  // the path stays empty.
  if (systemBus_) sessionPath_ = findSession(sessionId);
}

LogindLockSignals::~LogindLockSignals() {
  // GDBus checks the subscription before each delivery, so none reaches this object after this.
  for (auto& subscription : subscriptions_) {
    // The bus pointer in a subscription is borrowed. It is still valid here because the members
    // owning the connections are destroyed only after this body.
    g_dbus_connection_signal_unsubscribe(subscription.bus, subscription.id);
  }
}

std::string LogindLockSignals::findSession(const std::optional<std::string>& sessionId) const {
  // The process id is asked about first. The session id is used only when that call gives no
  // reply, for example when the process runs outside any logind session.
  auto reply =
      callLogind(systemBus_.get(), kLogindPath, kManagerInterface, "GetSessionByPID",
                 g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"));
  if (!reply && sessionId && !sessionId->empty()) {
    reply = callLogind(systemBus_.get(), kLogindPath, kManagerInterface, "GetSession",
                       g_variant_new("(s)", sessionId->c_str()), G_VARIANT_TYPE("(o)"));
  }
  if (!reply) return {};
  const gchar* path = nullptr;
  // "&o" lends a pointer into the reply instead of copying. Returning it as std::string makes the
  // copy before the reply is freed.
  g_variant_get(reply.get(), "(&o)", &path);
  return path;
}

// False means unlocked or unknown: a missing session, a failed call and a value of another type
// all end there.
bool LogindLockSignals::currentlyLocked() {
  if (sessionPath_.empty()) return false;
  auto reply =
      callLogind(systemBus_.get(), sessionPath_.c_str(), kPropertiesInterface, "Get",
                 g_variant_new("(ss)", kSessionInterface, "LockedHint"), G_VARIANT_TYPE("(v)"));
  if (!reply) return false;
  GVariant* raw = nullptr;
  // Properties.Get wraps its result in a variant. "v" hands out a new reference to the inner
  // value, which GVariantPtr then owns. The outer type check says nothing about the inner type,
  // hence the test before reading the boolean.
  g_variant_get(reply.get(), "(v)", &raw);
  GVariantPtr value(raw);
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

void LogindLockSignals::observe(std::function<void(bool locked)> report) {
  // A later call replaces the callback but keeps the existing subscriptions, so signals are not
  // delivered twice.
  report_ = std::move(report);
  if (!subscriptions_.empty()) return;
  if (!sessionPath_.empty()) {
    const char* path = sessionPath_.c_str();
    subscribe(systemBus_.get(), kLogindName, kSessionInterface, "Lock", path, nullptr,
              &onSessionSignal);
    subscribe(systemBus_.get(), kLogindName, kSessionInterface, "Unlock", path, nullptr,
              &onSessionSignal);
    // The signal's first argument is the interface whose properties changed. Matching it against
    // the session interface keeps out changes of other interfaces on the same path.
    subscribe(systemBus_.get(), kLogindName, kPropertiesInterface, "PropertiesChanged", path,
              kSessionInterface, &onPropertiesChanged);
  }
  if (sessionBus_) {
    // Any sender: screensavers own either name, and some own both.
    for (const char* interface : kScreenSaverInterfaces) {
      subscribe(sessionBus_.get(), nullptr, interface, "ActiveChanged", nullptr, nullptr,
                &onActiveChanged);
    }
  }
}

void LogindLockSignals::subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                                  const char* member, const char* path, const char* arg0,
                                  GDBusSignalCallback callback) {
  // GDBus keeps the bare `this` as user data, so the object must stay at its address until the
  // destructor unsubscribes.
  guint id = g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0,
                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
  subscriptions_.push_back({bus, id});
}

void LogindLockSignals::report(bool locked) {
  if (report_) report_(locked);
}

void LogindLockSignals::onSessionSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* member, GVariant*, gpointer self) {
  // Both session signals share this callback, and the member name tells them apart: "Lock" reports
  // true, "Unlock" false.
  static_cast<LogindLockSignals*>(self)->report(std::string_view(member) == "Lock");
}

void LogindLockSignals::onPropertiesChanged(GDBusConnection*, const gchar*, const gchar*,
                                            const gchar*, const gchar*, GVariant* parameters,
                                            gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  // Child 1 is the dictionary of changed values. A signal carrying LockedHint = true reports true,
  // while one carrying only other properties reports nothing. Names listed as invalidated without
  // a value, in child 2, are not looked at.
  GVariantPtr changed(g_variant_get_child_value(parameters, 1));
  gboolean locked = FALSE;
  if (g_variant_lookup(changed.get(), "LockedHint", "b", &locked)) {
    static_cast<LogindLockSignals*>(self)->report(locked);
  }
}

void LogindLockSignals::onActiveChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  static_cast<LogindLockSignals*>(self)->report(active);
}

std::unique_ptr<LockSignals> makeSystemLockSignals() {
  auto system = systemBus();
  auto session = sessionBus();
  std::optional<std::string> sessionId;
  // An empty variable counts as unset.
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) sessionId = id;
  // The constructor takes its own references, so the local owners can drop theirs on return.
  return std::make_unique<LogindLockSignals>(system.get(), session.get(), std::move(sessionId));
}

}  // namespace ombrel
