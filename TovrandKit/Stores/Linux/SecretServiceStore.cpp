/*
 * Stores items through libsecret's blocking calls, and asks the session bus whether a Secret
 * Service can be reached at all. read, write and remove each build an attribute table from service
 * and account and pass it with the one schema, so they address the same item. A GError goes
 * through report, which logs it and returns the matching KeychainError. The store object has no
 * fields; the GLib objects are owned by the unique_ptr aliases and released on every return path.
 */
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "TovrandKit/Runtime/Linux/SessionBus.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

const Logger log{"keychain"};

constexpr char kSecretsBusName[] = "org.freedesktop.secrets";

const SecretSchema* schema() {
  // Static because libsecret gets a pointer to it. With SECRET_SCHEMA_NONE the schema's name takes
  // part in the lookup, so changing the name or an attribute would leave stored items unfound. The
  // nullptr entry ends the attribute list.
  static const SecretSchema value = {"com.ombrel.Keychain",
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

// unique_ptr skips its deleter for null, so wrapping the raw error after a call that succeeded is
// fine. The deleters below rely on the same rule.
struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;
struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

Attributes attributes(std::string_view service, std::string_view account) {
  // The table frees its keys and values with g_free, which is why even the literal names are
  // duplicated before they go in.
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  // g_strndup takes the length and adds the terminator, since a string_view need not end in a zero
  // byte.
  g_hash_table_insert(table.get(), g_strdup("service"),
                      g_strndup(service.data(), static_cast<gsize>(service.size())));
  g_hash_table_insert(table.get(), g_strdup("account"),
                      g_strndup(account.data(), static_cast<gsize>(account.size())));
  return table;
}

// The domain is tested first because code numbers are only unique within their domain. The caller
// must pass a non-null error.
KeychainError statusOf(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      // Kept apart from the other failures: the item may well exist, but the keyring has to be
      // unlocked first.
      case SECRET_ERROR_IS_LOCKED:
        return {KeychainError::kInteractionNotAllowed};
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return {KeychainError::kNotAvailable};
      default:
        return {KeychainError::kServiceFailed};
    }
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_CANCELLED) return {KeychainError::kUserCanceled};
    if (error->code == G_IO_ERROR_TIMED_OUT) return {KeychainError::kServiceFailed};
    // Connecting to the bus failed.
    return {KeychainError::kNotAvailable};
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // These cases mean that nobody provides the service or that it could not be started, or that
      // the bus is gone. Other bus errors count as a failure of a service that was there.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
        return {KeychainError::kNotAvailable};
      default:
        return {KeychainError::kServiceFailed};
    }
  }
  return {KeychainError::kServiceFailed};
}

// GError texts name D-Bus objects and methods, never item data.
KeychainError report(std::string_view operation, const GError* error) {
  auto status = statusOf(error);
  log.notice(std::string("secret service ") + std::string(operation) + " failed: " + status.text() +
             ": " + (error->message ? error->message : ""));
  return status;
}

// Calls a method of the bus daemon itself and waits up to 5000 ms. The error text is dropped, as
// callers only need to know whether a reply came. A reply of another type than replyType counts as
// an error, so the format strings used on it afterwards fit.
bool busCall(GDBusConnection* bus, const char* method, GVariant* parameters,
             const GVariantType* replyType, VariantPtr& reply) {
  GError* raw = nullptr;
  // The call takes over a floating parameters variant, so the caller must not release what
  // g_variant_new returned. reset also frees the reply of an earlier call.
  reply.reset(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", method, parameters, replyType,
                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  ErrorPtr error(raw);
  return reply != nullptr;
}

}  // namespace

bool SecretServiceStore::isAvailable() {
  // Has to come before g_bus_get_sync, which may try to launch a bus when none is configured.
  if (!sessionBusConfigured()) return false;
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectDeleter> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!bus) return false;
  VariantPtr reply;
  // A running service settles the question. If nobody owns the name, or this call fails, the list
  // of names the bus can start on demand decides.
  if (busCall(bus.get(), "NameHasOwner", g_variant_new("(s)", kSecretsBusName),
              G_VARIANT_TYPE("(b)"), reply)) {
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    if (owned) return true;
  }
  if (!busCall(bus.get(), "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), reply)) {
    return false;
  }
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  bool activatable = false;
  const gchar* name = nullptr;
  // "&s" lends the text from reply without copying it, so name must not be freed, nor used once
  // reply is gone. The iterator itself is allocated and is freed below.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::string_view(name) == kSecretsBusName) activatable = true;
  }
  g_variant_iter_free(names);
  return activatable;
}

std::expected<std::optional<Bytes>, KeychainError> SecretServiceStore::read(
    std::string_view service, std::string_view account) {
  auto query = attributes(service, account);
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookupv_binary_sync(schema(), query.get(), nullptr, &raw));
  ErrorPtr error(raw);
  // Checked before value, because a null value has two meanings: with an error the lookup failed,
  // without one there is no such item.
  if (error) return std::unexpected(report("read", error.get()));
  if (!value) return std::optional<Bytes>{};
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // The pointer belongs to value and dies with it, so the bytes are copied out. Going by length
  // and not by a terminator keeps zero bytes in the data.
  return std::optional<Bytes>(Bytes(bytes, bytes + length));
}

std::expected<void, KeychainError> SecretServiceStore::write(std::string_view service,
                                                             std::string_view account,
                                                             std::span<const std::uint8_t> data) {
  auto query = attributes(service, account);
  // SecretValue copies the bytes into non-pageable memory and wipes them when released.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
  // A copy, because libsecret needs a terminated string for the label.
  std::string label(service);
  GError* raw = nullptr;
  // Storing with the same attributes replaces the existing item: update-or-add in one call.
  gboolean stored = secret_password_storev_binary_sync(
      schema(), query.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(report("write", error.get()));
  // A false result without an error still must not pass for a stored item.
  if (!stored) return std::unexpected(KeychainError{KeychainError::kServiceFailed});
  return {};
}

void SecretServiceStore::remove(std::string_view service, std::string_view account) {
  auto query = attributes(service, account);
  GError* raw = nullptr;
  // The returned flag is ignored: false without an error means that nothing matched, which is the
  // state the caller wanted. Real errors are only logged.
  secret_password_clearv_sync(schema(), query.get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (error) (void)report("delete", error.get());
}

std::string SecretServiceStore::description() const {
  return "Secret Service";
}

}  // namespace ombrel
