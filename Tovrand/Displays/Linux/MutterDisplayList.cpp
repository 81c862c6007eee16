/*
 * Turns mutter's GetCurrentState reply into a flat list of monitors and serves display queries
 * from it. read() makes the call and parseCurrentState() joins each logical monitor, which has
 * position, scale and transform, to the physical monitors it shows, matched by connector.
 * displays(), mainDisplay() and monitor() all go through monitors(), which answers from cached_
 * when it is filled. Only a subscription made by watchChanges() lets that cache fill, and
 * monitorsChanged() renews it. No lock guards the cache, so queries belong on the thread that
 * dispatches the signal.
 */
#include "Tovrand/Displays/Linux/MutterDisplayList.h"

#include <algorithm>
#include <cmath>

#include "Tovrand/Displays/Linux/MutterDBus.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

constexpr std::uint32_t kLayoutLogical = 1;

struct Mode {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The current mode of each monitor, by connector.
std::vector<std::pair<std::string, Mode>> currentModes(GVariant* monitors) {
  std::vector<std::pair<std::string, Mode>> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, monitors);
  GVariant* monitor = nullptr;
  while ((monitor = g_variant_iter_next_value(&iter))) {
    // The iterator hands over a new reference for each child; this owner drops it on every way out
    // of the loop body, `continue` included.
    GVariantPtr owned(monitor);
    GVariantPtr spec(g_variant_get_child_value(monitor, 0));
    const char* connector = nullptr;
    g_variant_get_child(spec.get(), 0, "&s", &connector);
    GVariantPtr modes(g_variant_get_child_value(monitor, 1));
    // Stays 0 x 0 when no mode is marked current, as for a monitor that is switched off;
    // parseCurrentState() skips such entries.
    Mode current;
    GVariantIter modeIter;
    g_variant_iter_init(&modeIter, modes.get());
    GVariant* mode = nullptr;
    while ((mode = g_variant_iter_next_value(&modeIter))) {
      GVariantPtr ownedMode(mode);
      GVariantPtr properties(g_variant_get_child_value(mode, 6));
      gboolean isCurrent = FALSE;
      // The property may be absent, in which case the lookup leaves `isCurrent` FALSE.
      g_variant_lookup(properties.get(), "is-current", "b", &isCurrent);
      if (!isCurrent) continue;
      g_variant_get_child(mode, 1, "i", &current.width);
      g_variant_get_child(mode, 2, "i", &current.height);
    }
    result.emplace_back(connector ? connector : "", current);
  }
  return result;
}

// Finds the monitor's "display-name" property, and falls back to the connector when the monitor is
// not listed or the property is missing or empty, so a display has a label either way.
std::string displayNameOf(GVariant* monitors, const std::string& connector) {
  GVariantIter iter;
  g_variant_iter_init(&iter, monitors);
  GVariant* monitor = nullptr;
  std::string name;
  while ((monitor = g_variant_iter_next_value(&iter))) {
    GVariantPtr owned(monitor);
    const char* c = nullptr;
    GVariantPtr spec(g_variant_get_child_value(monitor, 0));
    g_variant_get_child(spec.get(), 0, "&s", &c);
    // `c` points into the variant's own data, so it is compared while `spec` still holds that
    // data. Once a name is found, later entries are passed over.
    if (!c || connector != c || !name.empty()) continue;
    GVariantPtr properties(g_variant_get_child_value(monitor, 2));
    const char* display = nullptr;
    if (g_variant_lookup(properties.get(), "display-name", "&s", &display) && display) {
      name = display;
    }
  }
  return name.empty() ? connector : name;
}

}  // namespace

MutterDisplayList::MutterDisplayList(DBusConnectionPtr bus)
    : bus_(bus ? std::move(bus) : sessionBus()) {}

MutterDisplayList::~MutterDisplayList() {
  // The subscription carries a raw `this`, so it must not outlive the object.
  if (subscription_ && bus_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void MutterDisplayList::watchChanges(std::function<void()> onChanged) {
  onChanged_ = std::move(onChanged);
  // A second call only replaces the callback. Without a bus nothing is subscribed, and monitors()
  // keeps reading anew.
  if (subscription_ || !bus_) return;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_.get(), MutterDBus::kDisplayConfigName, MutterDBus::kDisplayConfigName, "MonitorsChanged",
      MutterDBus::kDisplayConfigPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &MutterDisplayList::monitorsChanged, this, nullptr);
}

void MutterDisplayList::monitorsChanged(GDBusConnection*, const char*, const char*, const char*,
                                        const char*, GVariant*, gpointer self) {
  auto* list = static_cast<MutterDisplayList*>(self);
  // Cleared before the read so that a failed one leaves no outdated list behind; the next
  // monitors() call then asks mutter again. The callback below runs in either case.
  list->cached_.reset();
  if (auto read = MutterDisplayList::read(list->bus_.get())) list->cached_ = std::move(*read);
  if (list->onChanged_) list->onChanged_();
}

std::vector<MutterMonitor> MutterDisplayList::monitors() {
  if (cached_) return *cached_;
  auto result = read(bus_.get());
  if (!result) {
    Logger{"displays"}.notice("cannot read mutter's monitors: " + result.error());
    return {};
  }
  // Without a subscription nothing would ever renew the cache, so it is left empty. The copy must
  // come before the move in the return.
  if (subscription_) cached_ = *result;
  return std::move(*result);
}

std::optional<MutterMonitor> MutterDisplayList::monitor(std::uint32_t id) {
  for (auto& m : monitors()) {
    // Ids are hashes and cannot be turned back into connectors, so each monitor's id is computed
    // again and compared.
    if (displayId(m.connector) == id) return m;
  }
  return std::nullopt;
}

std::vector<DisplayDescription> MutterDisplayList::displays() {
  std::vector<DisplayDescription> list;
  for (const auto& m : monitors()) list.push_back(describe(m));
  return list;
}

std::optional<DisplayDescription> MutterDisplayList::mainDisplay() {
  auto list = displays();
  if (list.empty()) return std::nullopt;
  auto primary = std::ranges::find_if(list, [](const DisplayDescription& d) { return d.primary; });
  return primary != list.end() ? *primary : list.front();
}

std::expected<std::vector<MutterMonitor>, std::string> MutterDisplayList::read(
    GDBusConnection* bus) {
  auto reply =
      MutterDBus::call(bus, MutterDBus::kDisplayConfigName, MutterDBus::kDisplayConfigPath,
                       MutterDBus::kDisplayConfigName, "GetCurrentState", nullptr,
                       G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
                       kSystemCallTimeoutMillis);
  if (!reply) return std::unexpected(reply.error());
  return parseCurrentState(reply->get());
}

std::vector<MutterMonitor> MutterDisplayList::parseCurrentState(GVariant* state) {
  GVariantPtr monitors(g_variant_get_child_value(state, 1));
  GVariantPtr logicalMonitors(g_variant_get_child_value(state, 2));
  GVariantPtr properties(g_variant_get_child_value(state, 3));
  // The lookup leaves this default in place when the reply has no "layout-mode", so sizes are then
  // divided by the scale.
  guint32 layoutMode = kLayoutLogical;
  g_variant_lookup(properties.get(), "layout-mode", "u", &layoutMode);
  const auto modes = currentModes(monitors.get());

  std::vector<MutterMonitor> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, logicalMonitors.get());
  GVariant* logical = nullptr;
  while ((logical = g_variant_iter_next_value(&iter))) {
    GVariantPtr owned(logical);
    gint32 x = 0;
    gint32 y = 0;
    double scale = 1.0;
    guint32 transform = 0;
    gboolean primary = FALSE;
    g_variant_get_child(logical, 0, "i", &x);
    g_variant_get_child(logical, 1, "i", &y);
    g_variant_get_child(logical, 2, "d", &scale);
    g_variant_get_child(logical, 3, "u", &transform);
    g_variant_get_child(logical, 4, "b", &primary);
    GVariantPtr specs(g_variant_get_child_value(logical, 5));
    GVariantIter specIter;
    g_variant_iter_init(&specIter, specs.get());
    GVariant* spec = nullptr;
    // Tracks the first monitor accepted from this logical monitor. Mirrored monitors share one
    // logical monitor and its position, but only one of them may be marked primary.
    bool first = true;
    while ((spec = g_variant_iter_next_value(&specIter))) {
      GVariantPtr ownedSpec(spec);
      const char* connector = nullptr;
      g_variant_get_child(spec, 0, "&s", &connector);
      if (!connector) continue;
      MutterMonitor m;
      m.connector = connector;
      m.name = displayNameOf(monitors.get(), m.connector);
      auto mode =
          std::ranges::find_if(modes, [&](const auto& e) { return e.first == m.connector; });
      // A monitor without a usable current mode is left out. `first` is still true then, so the
      // primary mark passes to the next monitor of the group.
      if (mode == modes.end() || mode->second.width <= 0) continue;
      // Transforms 1, 3, 5 and 7 turn the monitor by a quarter.
      const bool turned = transform % 2 == 1;
      m.pixelWidth = turned ? mode->second.height : mode->second.width;
      m.pixelHeight = turned ? mode->second.width : mode->second.height;
      m.x = x;
      m.y = y;
      // Keeps the division below away from zero and negative scales.
      m.scale = scale > 0 ? scale : 1.0;
      // In the logical layout a monitor takes its size in pixels divided by its scale.
      const double divisor = layoutMode == kLayoutLogical ? m.scale : 1.0;
      // For example, a 3840 x 2160 mode at scale 1.5 gives 2560 x 1440 in the logical layout;
      // turned by a quarter it gives 1440 x 2560. In another layout mode the pixel size is kept.
      // Rounding absorbs fractional scales that do not divide evenly.
      m.width = static_cast<std::int32_t>(std::lround(m.pixelWidth / divisor));
      m.height = static_cast<std::int32_t>(std::lround(m.pixelHeight / divisor));
      m.primary = primary && first;
      first = false;
      result.push_back(std::move(m));
    }
  }
  return result;
}

std::uint32_t MutterDisplayList::displayId(const std::string& connector) {
  // FNV-1a: the same connector gets the same id in every process and every session.
  std::uint32_t hash = 2166136261u;
  // Going through unsigned char keeps bytes above 127 from being sign-extended, which would make
  // the hash depend on the platform's char. The unsigned multiplication wraps modulo 2^32 by
  // definition.
  for (unsigned char c : connector) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Zero is never returned, which keeps a real display's id apart from the default id of an empty
  // DisplayDescription.
  return hash ? hash : 1;
}

// Carries over the layout size, not the pixel size; callers needing pixels, scale or connector use
// monitors() or monitor().
DisplayDescription MutterDisplayList::describe(const MutterMonitor& monitor) {
  return DisplayDescription{.id = displayId(monitor.connector),
                            .name = monitor.name,
                            .x = monitor.x,
                            .y = monitor.y,
                            .width = monitor.width,
                            .height = monitor.height,
                            .primary = monitor.primary};
}

}  // namespace ombrel
