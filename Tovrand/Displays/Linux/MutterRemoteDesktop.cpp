#include "Tovrand/Displays/Linux/MutterRemoteDesktop.h"

#include <chrono>
#include <mutex>

#include "Tovrand/Displays/Linux/MutterDBus.h"

namespace ombrel {
namespace {

constexpr auto kNodeWait = std::chrono::milliseconds(MutterDBus::kCallTimeoutMillis);

// Pushed for the start only: the streams' PipeWireStreamAdded signals arrive on it, whatever
// the calling thread's own context is doing.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  ~PrivateContext() {
    // Signals already queued for a dropped subscription are dispatched here, not later.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

std::mutex currentMutex;
MutterRemoteDesktop::Current currentSession;

}  // namespace

void MutterRemoteDesktop::makeCurrent(Current current) {
  std::lock_guard lock(currentMutex);
  currentSession = std::move(current);
}

void MutterRemoteDesktop::withdraw(const MutterRemoteDesktop* session) {
  std::shared_ptr<MutterRemoteDesktop> last;
  {
    std::lock_guard lock(currentMutex);
    if (currentSession.session.get() != session) return;
    last = std::move(currentSession.session);
    currentSession = {};
  }
}

MutterRemoteDesktop::Current MutterRemoteDesktop::current() {
  std::lock_guard lock(currentMutex);
  return currentSession;
}

std::expected<std::unique_ptr<MutterRemoteDesktop>, std::string> MutterRemoteDesktop::start(
    DBusConnectionPtr bus, const std::vector<std::string>& connectors, CursorMode cursor) {
  std::unique_ptr<MutterRemoteDesktop> self(new MutterRemoteDesktop);
  self->bus_ = bus ? std::move(bus) : sessionBus();
  GDBusConnection* b = self->bus_.get();
  if (!b) return std::unexpected(std::string("no session bus"));

  auto created = MutterDBus::call(b, MutterDBus::kRemoteDesktopName, MutterDBus::kRemoteDesktopPath,
                                  MutterDBus::kRemoteDesktopName, "CreateSession", nullptr,
                                  G_VARIANT_TYPE("(o)"));
  if (!created) return std::unexpected(created.error());
  const char* path = nullptr;
  g_variant_get(created->get(), "(&o)", &path);
  self->session_ = path;

  // The flag is shared with the subscription, which GIO may still call on another thread's
  // context after this object is gone; GIO drops its share when the subscription goes.
  using Flag = std::shared_ptr<std::atomic<bool>>;
  self->closedSubscription_ = g_dbus_connection_signal_subscribe(
      b, MutterDBus::kRemoteDesktopName, MutterDBus::kRemoteDesktopSession, "Closed",
      self->session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         gpointer flag) { static_cast<Flag*>(flag)->get()->store(true); },
      std::make_unique<Flag>(self->closed_).release(),
      [](gpointer flag) { std::unique_ptr<Flag>(static_cast<Flag*>(flag)); });

  auto id = MutterDBus::call(b, MutterDBus::kRemoteDesktopName, self->session_.c_str(),
                             "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", MutterDBus::kRemoteDesktopSession, "SessionId"),
                             G_VARIANT_TYPE("(v)"));
  if (!id) return std::unexpected(id.error());
  GVariantPtr boxed;
  {
    GVariant* inner = nullptr;
    g_variant_get(id->get(), "(v)", &inner);
    boxed.reset(inner);
  }
  const char* sessionId = g_variant_get_string(boxed.get(), nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(sessionId));
  auto cast = MutterDBus::call(b, MutterDBus::kScreenCastName, MutterDBus::kScreenCastPath,
                               MutterDBus::kScreenCastName, "CreateSession",
                               g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"));
  if (!cast) return std::unexpected(cast.error());
  const char* castPath = nullptr;
  g_variant_get(cast->get(), "(&o)", &castPath);
  const std::string castSession = castPath;

  for (const auto& connector : connectors) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "cursor-mode",
                          g_variant_new_uint32(static_cast<std::uint32_t>(cursor)));
    auto recorded = MutterDBus::call(b, MutterDBus::kScreenCastName, castSession.c_str(),
                                     MutterDBus::kScreenCastSession, "RecordMonitor",
                                     g_variant_new("(sa{sv})", connector.c_str(), &properties),
                                     G_VARIANT_TYPE("(o)"));
    if (!recorded) return std::unexpected(recorded.error());
    const char* streamPath = nullptr;
    g_variant_get(recorded->get(), "(&o)", &streamPath);
    self->streams_.push_back(Stream{.connector = connector, .path = streamPath});
  }

  PrivateContext context;
  std::vector<guint> subscriptions;
  struct Added {
    Stream* stream;
  };
  std::vector<Added> added;
  added.reserve(self->streams_.size());
  for (auto& stream : self->streams_) {
    added.push_back(Added{&stream});
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        b, MutterDBus::kScreenCastName, MutterDBus::kScreenCastStream, "PipeWireStreamAdded",
        stream.path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*,
           GVariant* parameters, gpointer data) {
          g_variant_get(parameters, "(u)", &static_cast<Added*>(data)->stream->node);
        },
        &added.back(), nullptr));
  }
  auto unsubscribe = [&] {
    for (guint s : subscriptions) g_dbus_connection_signal_unsubscribe(b, s);
    subscriptions.clear();
  };

  auto started = MutterDBus::call(b, MutterDBus::kRemoteDesktopName, self->session_.c_str(),
                                  MutterDBus::kRemoteDesktopSession, "Start", nullptr, nullptr);
  if (!started) {
    unsubscribe();
    return std::unexpected(started.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + kNodeWait;
  auto allAdded = [&] {
    for (const auto& s : self->streams_) {
      if (s.node == 0) return false;
    }
    return true;
  };
  while (!allAdded() && std::chrono::steady_clock::now() < deadline) {
    // Wakes at least every 50 ms to look at the deadline.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context.get());
    g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  unsubscribe();
  if (!allAdded()) return std::unexpected(std::string("mutter announced no PipeWire stream"));
  return self;
}

MutterRemoteDesktop::~MutterRemoteDesktop() {
  if (!bus_) return;
  if (closedSubscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), closedSubscription_);
  if (!session_.empty() && !*closed_) {
    [[maybe_unused]] auto stopped = MutterDBus::call(
        bus_.get(), MutterDBus::kRemoteDesktopName, session_.c_str(),
        MutterDBus::kRemoteDesktopSession, "Stop", nullptr, nullptr, kSystemCallTimeoutMillis);
  }
}

void MutterRemoteDesktop::notify(const char* method, GVariant* parameters) {
  // Without a callback GDBus sends the call without asking for a reply.
  g_dbus_connection_call(bus_.get(), MutterDBus::kRemoteDesktopName, session_.c_str(),
                         MutterDBus::kRemoteDesktopSession, method, parameters, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

void MutterRemoteDesktop::pointerMotion(double dx, double dy) {
  notify("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
}

void MutterRemoteDesktop::pointerMotionAbsolute(const std::string& streamPath, double x, double y) {
  notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", streamPath.c_str(), x, y));
}

void MutterRemoteDesktop::pointerButton(std::int32_t button, bool pressed) {
  notify("NotifyPointerButton", g_variant_new("(ib)", button, pressed));
}

void MutterRemoteDesktop::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
  notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

void MutterRemoteDesktop::keyboardKeysym(std::uint32_t keysym, bool pressed) {
  notify("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
}

void MutterRemoteDesktop::keyboardKeycode(std::uint32_t keycode, bool pressed) {
  notify("NotifyKeyboardKeycode", g_variant_new("(ub)", keycode, pressed));
}

}  // namespace ombrel
