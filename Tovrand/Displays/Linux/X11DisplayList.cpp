#include "Tovrand/Displays/Linux/X11DisplayList.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <utility>

#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel {
namespace {

// XRRGetMonitors arrived with RandR 1.5; an older server would answer with a protocol error.
bool hasMonitors(Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
  int major = 0;
  int minor = 0;
  if (!XRRQueryVersion(display, &major, &minor)) return false;
  // 1.5 and 2.0 pass, 1.4 does not.
  return major > 1 || (major == 1 && minor >= 5);
}

std::string outputName(Display* display, Window root, RROutput output) {
  CHandle<XRRScreenResources, XRRFreeScreenResources> resources(
      XRRGetScreenResourcesCurrent(display, root));
  if (!resources) return {};
  CHandle<XRROutputInfo, XRRFreeOutputInfo> info(
      XRRGetOutputInfo(display, resources.get(), output));
  if (!info || !info->name) return {};
  return std::string(info->name, static_cast<std::size_t>(info->nameLen));
}

// Values out of range stick to the nearest limit: 3000000000 becomes 2147483647.
std::int32_t clampToInt32(long long v) {
  if (v < INT32_MIN) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

}  // namespace

X11DisplayList::X11DisplayList(Display* display) : display_(display) {}

// owned_ is declared before display_ and so is set first; display_ reads the pointer from it, not
// from the emptied parameter.
X11DisplayList::X11DisplayList(XDisplayPtr owned)
    : owned_(std::move(owned)), display_(owned_.get()) {}

std::unique_ptr<X11DisplayList> X11DisplayList::open(const std::string& displayName) {
  auto connection = openXDisplay(displayName);
  if (!connection) return nullptr;
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<X11DisplayList>(new X11DisplayList(std::move(connection)));
}

void X11DisplayList::watchChanges() {
  if (!display_ || watching_) return;
  Window root = DefaultRootWindow(display_);
  int errorBase = 0;
  if (XRRQueryExtension(display_, &randrEvent_, &errorBase)) {
    XRRSelectInput(display_, root,
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  } else {
    // A negative base makes displays() look for ConfigureNotify alone.
    randrEvent_ = -1;
  }
  // Monitors come and go with a ConfigureNotify of the root window.
  XWindowAttributes attributes{};
  XGetWindowAttributes(display_, root, &attributes);
  // XSelectInput replaces this client's whole mask for the window, so the bits already selected
  // are kept by adding to them.
  XSelectInput(display_, root, attributes.your_event_mask | StructureNotifyMask);
  watching_ = true;
  cached_.reset();
}

std::vector<DisplayDescription> X11DisplayList::displays() {
  if (!display_) return {};
  if (watching_) {
    // Takes what has already arrived, without asking the server.
    XEvent event;
    auto isChange = [](Display*, XEvent* e, XPointer self) -> Bool {
      // The server assigns the event base: with 89, RRScreenChangeNotify (0) arrives as type 89
      // and RRNotify (1) as 90.
      const int randr = reinterpret_cast<X11DisplayList*>(self)->randrEvent_;
      return e->type == ConfigureNotify ||
             (randr >= 0 &&
              (e->type == randr + RRScreenChangeNotify || e->type == randr + RRNotify));
    };
    while (XCheckIfEvent(display_, &event, isChange, reinterpret_cast<XPointer>(this))) {
      // Brings Xlib's own copy of the screen size up to date, which read() uses through
      // DisplayWidth and DisplayHeight.
      XRRUpdateConfiguration(&event);
      cached_.reset();
    }
    if (cached_) return *cached_;
  }
  // A monitor or output that goes away while it is read fails its request; the next reading
  // sees the new configuration.
  for (int attempt = 0; attempt < 2; ++attempt) {
    X11ErrorTrap trap(display_);
    auto result = read();
    if (!trap.failed()) {
      // A change that arrives during the reading stays queued, so the next call drops this copy.
      if (watching_) cached_ = result;
      return result;
    }
  }
  // Both readings failed; nothing was cached, so the next call asks the server again.
  return {};
}

std::vector<DisplayDescription> X11DisplayList::read() {
  std::vector<DisplayDescription> result;
  Window root = DefaultRootWindow(display_);

  if (!hasMonitors_) hasMonitors_ = hasMonitors(display_);
  if (*hasMonitors_) {
    int count = 0;
    CHandle<XRRMonitorInfo, XRRFreeMonitors> monitors(XRRGetMonitors(display_, root, True, &count));
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& monitor = monitors.get()[i];
      DisplayDescription d;
      const bool hasOutput = monitor.noutput > 0 && monitor.outputs;
      d.id = hasOutput ? static_cast<std::uint32_t>(monitor.outputs[0])
                       : (kOutputlessMonitorBit | static_cast<std::uint32_t>(monitor.name));
      if (monitor.name != None) d.name = atomName(monitor.name);
      if (d.name.empty() && hasOutput) d.name = outputName(display_, root, monitor.outputs[0]);
      if (d.name.empty()) d.name = "Display " + std::to_string(d.id);
      d.x = monitor.x;
      d.y = monitor.y;
      d.width = monitor.width;
      d.height = monitor.height;
      d.primary = monitor.primary != 0;
      result.push_back(std::move(d));
    }
  }

  // Without RandR monitors the whole screen is the one display, named by its root window.
  if (result.empty()) {
    DisplayDescription d;
    d.id = static_cast<std::uint32_t>(root);
    d.name = "Display " + std::to_string(d.id);
    const int screen = DefaultScreen(display_);
    d.width = clampToInt32(DisplayWidth(display_, screen));
    d.height = clampToInt32(DisplayHeight(display_, screen));
    d.primary = true;
    result.push_back(std::move(d));
  }
  return result;
}

std::string X11DisplayList::atomName(unsigned long atom) {
  auto cached = atomNames_.find(atom);
  if (cached != atomNames_.end()) return cached->second;
  XMemoryPtr<char> name(XGetAtomName(display_, atom));
  std::string text = name ? name.get() : "";
  // An empty answer is not remembered, so a failed lookup is repeated next time.
  if (!text.empty()) atomNames_.emplace(atom, text);
  return text;
}

std::optional<DisplayDescription> X11DisplayList::mainDisplay() {
  auto all = displays();
  for (auto& d : all) {
    // displays() returned a copy, so moving an entry out leaves cached_ intact.
    if (d.primary) return std::move(d);
  }
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

}  // namespace ombrel
