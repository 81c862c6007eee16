/*
 * Runs each keychain operation as an asynchronous libsecret call that a BoundedCall drives to its
 * end on the calling thread, within a time limit. Read, write and remove build the same attribute
 * query, start the call, wait, and pass the result to the matching finish function; failures go
 * through failure() and become a KeychainError. isAvailable() asks the bus daemon itself, without
 * libsecret, while checkUsable() works through the service, its default collection and, if that is
 * locked, the unlock prompt. The store holds nothing but its options.
 */
#include "TovrandKit/Stores/Linux/SecretServiceStore.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "TovrandKit/Runtime/CHandle.h"
#include "TovrandKit/Runtime/Linux/SessionBus.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

const Logger log{"keychain"};

constexpr char kSecretsBusName[] = "org.freedesktop.secrets";

// The static local keeps one schema at a fixed address for the life of the process. The null name
// ends the attribute list. With SECRET_SCHEMA_NONE the schema's name takes part in matching, so
// changing it would hide items stored earlier.
const SecretSchema* schema() {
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

using ErrorPtr = CHandle<GError, g_error_free>;
using Attributes = CHandle<GHashTable, g_hash_table_unref>;
using ValuePtr = CHandle<SecretValue, secret_value_unref>;
using VariantPtr = CHandle<GVariant, g_variant_unref>;
template <typename T>
using ObjectPtr = CHandle<T, g_object_unref>;

// The table frees its keys and values with g_free, so even the literal names are duplicated. The
// values go through g_strndup because a string_view need not end in a NUL.
Attributes attributes(std::string_view service, std::string_view account) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"),
                      g_strndup(service.data(), static_cast<gsize>(service.size())));
  g_hash_table_insert(table.get(), g_strdup("account"),
                      g_strndup(account.data(), static_cast<gsize>(account.size())));
  return table;
}

// GError codes have a meaning only within their domain, so the domain is tested before the code.
// `error` must not be null.
KeychainError statusOf(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return {KeychainError::kInteractionNotAllowed};
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return {KeychainError::kNotAvailable};
      default:
        return {KeychainError::kServiceFailed};
    }
  }
  if (error->domain == G_IO_ERROR) {
    // A cancellation by BoundedCall's own limit does not get this far: failure() tests expired()
    // first.
    if (error->code == G_IO_ERROR_CANCELLED) return {KeychainError::kUserCanceled};
    if (error->code == G_IO_ERROR_TIMED_OUT) return {KeychainError::kServiceFailed};
    // Connecting to the bus failed.
    return {KeychainError::kNotAvailable};
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // These codes mean that the service is absent, could not be started or lost its bus, as
      // opposed to a running service that refused the request.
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

// One call to the bus daemon, limited to 5 seconds. A floating `parameters` is consumed by the
// call. A reply of another type than replyType counts as an error, so after true the caller can
// unpack `reply` with the matching format. On failure `reply` is null and the error text is
// dropped.
bool busCall(GDBusConnection* bus, const char* method, GVariant* parameters,
             const GVariantType* replyType, VariantPtr& reply) {
  GError* raw = nullptr;
  reply.reset(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", method, parameters, replyType,
                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
  ErrorPtr error(raw);
  return reply != nullptr;
}

// How long a cancelled call may take to acknowledge the cancellation before it is left behind.
// libsecret dismisses an open prompt first, and then (0.20) never completes the call: a prompt
// nobody answered always waits this long after its limit.
constexpr std::chrono::seconds kCancelGrace{2};

// One asynchronous libsecret call run to its end on a main context of its own (libsecret answers
// on the calling thread's default context, as its own _sync wrappers arrange it), cancelled once
// its time is up. A service that does not even acknowledge the cancellation is left behind: the
// call's context and state then stay allocated on purpose, since its late answer may still come.
class BoundedCall {
 public:
  // The state lives on the heap because a late answer may still write to it after this object is
  // gone. The context becomes the thread's default here, so the libsecret call must be started
  // after construction and on the same thread.
  explicit BoundedCall(std::chrono::milliseconds limit) : limit_(limit), state_(new State) {
    state_->context = g_main_context_new();
    state_->cancellable = g_cancellable_new();
    g_main_context_push_thread_default(state_->context);
  }
  // Must run on the constructing thread, which gets its previous default context back even when
  // the call is left behind. A call that was started needs wait() before this point: without it
  // abandoned_ is still false, and the state would be freed under a pending callback.
  ~BoundedCall() {
    g_main_context_pop_thread_default(state_->context);
    if (abandoned_) return;
    if (state_->result) g_object_unref(state_->result);
    g_object_unref(state_->cancellable);
    g_main_context_unref(state_->context);
    delete state_;
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  [[nodiscard]] GCancellable* cancellable() const { return state_->cancellable; }
  [[nodiscard]] static GAsyncReadyCallback callback() { return &BoundedCall::finished; }
  [[nodiscard]] gpointer userData() const { return state_; }

  // The call's result (the call keeps it), or null when the service never finished it.
  GAsyncResult* wait() {
    // Each iteration blocks until some source is ready, so this timer, attached to the same
    // context, is what ends the loop when no answer comes.
    GSource* timer = timeout(limit_, &State::expire);
    while (!state_->result && !state_->expired) g_main_context_iteration(state_->context, TRUE);
    GSource* grace = nullptr;
    // No result here means that expire() has run and cancelled the call. With the default 25
    // second limit and the 2 second grace, wait() gives up after about 27 seconds.
    if (!state_->result) {
      grace = timeout(kCancelGrace, &State::giveUp);
      while (!state_->result && !state_->gaveUp) g_main_context_iteration(state_->context, TRUE);
    }
    // A timer that has not fired is still attached to the context, so it is destroyed first and
    // then our own reference is dropped. `grace` is null when the answer came within the limit.
    for (GSource* source : {timer, grace}) {
      if (!source) continue;
      g_source_destroy(source);
      g_source_unref(source);
    }
    abandoned_ = state_->result == nullptr;
    return state_->result;
  }
  // Can be true although wait() returned a result, when the call finished during the grace period.
  [[nodiscard]] bool expired() const { return state_->expired; }

 private:
  struct State {
    GMainContext* context = nullptr;
    GCancellable* cancellable = nullptr;
    GAsyncResult* result = nullptr;
    bool expired = false;
    bool gaveUp = false;

    // Runs inside wait()'s loop, on the waiting thread, so the flags need no lock. G_SOURCE_REMOVE
    // makes the timer fire once.
    static gboolean expire(gpointer data) {
      auto* self = static_cast<State*>(data);
      self->expired = true;
      g_cancellable_cancel(self->cancellable);
      return G_SOURCE_REMOVE;
    }
    static gboolean giveUp(gpointer data) {
      static_cast<State*>(data)->gaveUp = true;
      return G_SOURCE_REMOVE;
    }
  };

  // Takes a reference of its own, since the result is needed after this callback returns: the
  // finish functions read it once wait() is done.
  static void finished(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<State*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }

  // The caller owns the returned reference, apart from the one the context holds while the source
  // is attached.
  GSource* timeout(std::chrono::milliseconds after, GSourceFunc fire) {
    GSource* source = g_timeout_source_new(static_cast<guint>(after.count()));
    g_source_set_callback(source, fire, state_, nullptr);
    g_source_attach(source, state_->context);
    return source;
  }

  std::chrono::milliseconds limit_;
  // Owned by this object unless abandoned_ is set; then it is left to the late answer.
  State* state_;
  bool abandoned_ = false;
};

// The outcome of a call that failed, timed out or was left behind.
KeychainError failure(std::string_view operation, const BoundedCall& call, GAsyncResult* result,
                      const GError* error) {
  // Tested before the error, because a call cancelled by its limit reports G_IO_ERROR_CANCELLED,
  // which statusOf() would turn into kUserCanceled.
  if (call.expired() || !result) {
    log.notice(std::string("secret service ") + std::string(operation) +
               " failed: no answer in time");
    return {KeychainError::kServiceFailed};
  }
  // `error` is not null here: callers come with either no result or an error, and the first case
  // has returned above.
  return report(operation, error);
}

}  // namespace

bool SecretServiceStore::isAvailable() {
  // Comes before g_bus_get_sync(), which may try to launch a bus when no address is configured.
  if (!sessionBusConfigured()) return false;
  GError* raw = nullptr;
  ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!bus) return false;
  VariantPtr reply;
  // A running service settles it. If nobody owns the name, or this query fails, the list of
  // services the bus can start decides.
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
  // "&s" borrows each name from `reply`, so names are not freed one by one and `reply` must
  // outlive the loop. The iterator itself is ours to free.
  while (g_variant_iter_loop(names, "&s", &name)) {
    if (std::string_view(name) == kSecretsBusName) activatable = true;
  }
  g_variant_iter_free(names);
  return activatable;
}

std::expected<void, std::string> SecretServiceStore::checkUsable() const {
  using Service = ObjectPtr<SecretService>;
  using Collection = ObjectPtr<SecretCollection>;
  auto because = [](std::string_view what, const GError* error) {
    return std::string(what) + (error && error->message ? std::string(": ") + error->message : "");
  };
  Service service;
  {
    // The block ends this call, and restores the thread's default context, before the next one
    // begins; `service` outlives it.
    BoundedCall call(options_.callLimit);
    secret_service_get(SECRET_SERVICE_NONE, call.cancellable(), BoundedCall::callback(),
                       call.userData());
    GAsyncResult* result = call.wait();
    // Stricter than read() and write(): an answer that arrives only after the limit counts as
    // none.
    if (!result || call.expired()) return std::unexpected("the service did not answer in time");
    GError* raw = nullptr;
    service.reset(secret_service_get_finish(result, &raw));
    // Takes ownership of `raw`, which stays valid for the message below until the block ends.
    ErrorPtr error(raw);
    if (!service) return std::unexpected(because("the service could not be reached", raw));
  }
  Collection collection;
  {
    BoundedCall call(options_.callLimit);
    secret_collection_for_alias(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable(), BoundedCall::callback(), call.userData());
    GAsyncResult* result = call.wait();
    if (!result || call.expired()) return std::unexpected("the service did not answer in time");
    GError* raw = nullptr;
    collection.reset(secret_collection_for_alias_finish(result, &raw));
    ErrorPtr error(raw);
    // A missing default collection is no error but a null result, so the two cases are told apart.
    if (error) return std::unexpected(because("its default collection could not be read", raw));
    // Making one would ask the person for a new keyring password, for items of a host that
    // runs unattended as often as not.
    if (!collection) return std::unexpected("it has no default collection");
  }
  if (!secret_collection_get_locked(collection.get())) return {};
  // From here a person may have to act, so promptLimit applies instead of callLimit: 60 seconds
  // rather than 25 by default.
  BoundedCall call(options_.promptLimit);
  // A single list node on the stack that borrows `collection`; there is no list to free.
  GList objects{collection.get(), nullptr, nullptr};
  secret_service_unlock(service.get(), &objects, call.cancellable(), BoundedCall::callback(),
                        call.userData());
  GAsyncResult* result = call.wait();
  if (!result || call.expired()) {
    return std::unexpected("its default collection is locked and nobody unlocked it in time");
  }
  GError* raw = nullptr;
  GList* unlocked = nullptr;
  gint count = secret_service_unlock_finish(service.get(), result, &unlocked, &raw);
  ErrorPtr error(raw);
  g_list_free_full(unlocked, g_object_unref);
  // Without an error, a count of 0 still means that the collection stayed locked.
  if (error || count < 1) {
    return std::unexpected(because("its default collection is locked and was not unlocked", raw));
  }
  return {};
}

std::expected<std::optional<Bytes>, KeychainError> SecretServiceStore::read(
    std::string_view service, std::string_view account) {
  auto query = attributes(service, account);
  BoundedCall call(options_.callLimit);
  secret_password_lookupv(schema(), query.get(), call.cancellable(), BoundedCall::callback(),
                          call.userData());
  GAsyncResult* result = call.wait();
  GError* raw = nullptr;
  ValuePtr value(result ? secret_password_lookup_binary_finish(result, &raw) : nullptr);
  ErrorPtr error(raw);
  // expired() alone does not fail the read: data that arrives despite the cancellation is still
  // returned.
  if (!result || error) return std::unexpected(failure("read", call, result, error.get()));
  // Null without an error means no such item. An item with empty data instead gives an empty
  // Bytes.
  if (!value) return std::optional<Bytes>{};
  // The length comes from the value, since the data is binary and may contain NUL bytes. The bytes
  // are copied because `value` releases them on return.
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  return std::optional<Bytes>(Bytes(bytes, bytes + length));
}

std::expected<void, KeychainError> SecretServiceStore::write(std::string_view service,
                                                             std::string_view account,
                                                             std::span<const std::uint8_t> data) {
  auto query = attributes(service, account);
  // SecretValue copies the bytes into non-pageable memory and wipes them when released.
  ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                  static_cast<gssize>(data.size()), "application/octet-stream"));
  // libsecret wants a NUL-terminated label, which the view does not promise.
  std::string label(service);
  BoundedCall call(options_.callLimit);
  // Storing with the same attributes replaces the existing item: update-or-add in one call.
  secret_password_storev_binary(schema(), query.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                value.get(), call.cancellable(), BoundedCall::callback(),
                                call.userData());
  GAsyncResult* result = call.wait();
  GError* raw = nullptr;
  gboolean stored = result ? secret_password_store_finish(result, &raw) : FALSE;
  ErrorPtr error(raw);
  if (!result || error) return std::unexpected(failure("write", call, result, error.get()));
  if (!stored) return std::unexpected(KeychainError{KeychainError::kServiceFailed});
  return {};
}

void SecretServiceStore::remove(std::string_view service, std::string_view account) {
  auto query = attributes(service, account);
  BoundedCall call(options_.callLimit);
  secret_password_clearv(schema(), query.get(), call.cancellable(), BoundedCall::callback(),
                         call.userData());
  GAsyncResult* result = call.wait();
  GError* raw = nullptr;
  // The returned flag says whether anything was removed and is ignored, so a missing item passes
  // silently. The call is still needed to collect the error.
  if (result) (void)secret_password_clear_finish(result, &raw);
  ErrorPtr error(raw);
  // The caller gets no status; failure() is called for its log line alone.
  if (!result || error) (void)failure("delete", call, result, error.get());
}

std::string SecretServiceStore::description() const {
  return "Secret Service";
}

}  // namespace ombrel
