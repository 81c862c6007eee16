/*
 * Asks the bus screensaver for an inhibition first and touches the X server only when inhibit()
 * finds no such service; a service that answers with an error ends the attempt. An open xDisplay_
 * is the mark that the X route holds, and it stays open from suspendX() to resumeX(). release()
 * uses that mark and the number to pick the route to undo. The factory at the end chooses between
 * this blocker and the session manager one by the kind of display server.
 */
#include "Tovrand/System/Linux/ScreenSaverSleepBlocker.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include "Tovrand/Displays/Linux/DisplayServerDetection.h"
#include "Tovrand/Displays/Linux/X11ErrorTrap.h"
#include "Tovrand/System/Linux/GnomeSessionSleepBlocker.h"
#include "TovrandKit/Runtime/Log.h"

namespace ombrel {
namespace {

const Logger log{"keepAwake"};

constexpr char kScreenSaverName[] = "org.freedesktop.ScreenSaver";
constexpr char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";

}  // namespace

ScreenSaverSleepBlocker::ScreenSaverSleepBlocker(GDBusConnection* bus, std::string displayName)
    : bus_(shareBus(bus)), displayName_(std::move(displayName)) {}

ScreenSaverSleepBlocker::~ScreenSaverSleepBlocker() {
  if (xDisplay_) resumeX();
}

std::optional<std::uint32_t> ScreenSaverSleepBlocker::hold(const std::string& reason) {
  std::uint32_t cookie = 0;
  switch (inhibit(reason, cookie)) {
    case Inhibit::held:
      return cookie;
    case Inhibit::failed:
      return std::nullopt;
    case Inhibit::noService:
      break;
  }
  // The X route carries one hold at a time: a second request gets nothing, and the connection that
  // keeps the first suspension alive is not replaced.
  if (xDisplay_ || !suspendX()) return std::nullopt;
  xAssertion_ = nextXAssertion_++;
  // Numbers start at 1 and skip 0 on wrap-around: after 4294967295 the increment gives 0, which
  // becomes 1.
  if (nextXAssertion_ == 0) nextXAssertion_ = 1;
  return xAssertion_;
}

void ScreenSaverSleepBlocker::release(std::uint32_t assertion) {
  // xAssertion_ keeps its last number after a release, so the number alone does not prove that the
  // X route still holds.
  if (xDisplay_ && assertion == xAssertion_) {
    resumeX();
    return;
  }
  if (!bus_) return;
  // Synchronous on the main thread, bounded by the short timeout: the inhibition must be gone
  // when this returns (the destructor's release included), and a hung screensaver costs a second.
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName, "UnInhibit",
      g_variant_new("(u)", assertion), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kSystemCallTimeoutMillis, nullptr, &raw));
  GErrorPtr error(raw);
  if (error) log.notice("screensaver UnInhibit failed: " + describeBusError(error.get()));
}

ScreenSaverSleepBlocker::Inhibit ScreenSaverSleepBlocker::inhibit(const std::string& reason,
                                                                  std::uint32_t& cookie) {
  if (!bus_) return Inhibit::noService;
  // Synchronous on the main thread, bounded as in release(). No auto-start: a screensaver that is
  // not running now is not the desktop's, and the X fallback is the better answer.
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), kScreenSaverName, kScreenSaverPath, kScreenSaverName, "Inhibit",
      g_variant_new("(ss)", kApplicationName, reason.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kSystemCallTimeoutMillis, nullptr, &raw));
  GErrorPtr error(raw);
  if (reply) {
    g_variant_get(reply.get(), "(u)", &cookie);
    return Inhibit::held;
  }
  // Both errors mean that nobody serves the name, which opens the way to X. Anything else, such as
  // a timeout, counts as failed, since a screensaver may well be there.
  if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return Inhibit::noService;
  }
  log.notice("screensaver Inhibit failed: " + describeBusError(error.get()));
  return Inhibit::failed;
}

bool ScreenSaverSleepBlocker::suspendX() {
  auto display = openXDisplay(displayName_);
  if (!display) {
    log.notice("no screensaver service and no X display: the display may sleep");
    return false;
  }
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  // Suspending came with version 1.1 of the extension.
  if (!XScreenSaverQueryExtension(display.get(), &eventBase, &errorBase) ||
      !XScreenSaverQueryVersion(display.get(), &major, &minor) ||
      (major < 1 || (major == 1 && minor < 1))) {
    // Version 1.0 ends here, while 1.1 and 2.0 go on.
    log.notice("no screensaver service and the X server cannot suspend its screensaver");
    return false;
  }
  X11ErrorTrap trap(display.get());
  XScreenSaverSuspend(display.get(), True);
  bool dpmsWasOn = false;
  if (DPMSQueryExtension(display.get(), &eventBase, &errorBase) && DPMSCapable(display.get())) {
    CARD16 level = 0;
    BOOL enabled = False;
    // DPMS is turned off only if it was on, so that resumeX() does not switch it on for a user who
    // had it disabled.
    if (DPMSInfo(display.get(), &level, &enabled) && enabled) {
      dpmsWasOn = true;
      DPMSDisable(display.get());
    }
  }
  if (auto error = trap.check()) {
    log.notice("suspending the X screensaver failed: " + error->description);
    // Closing the connection ends the suspension; DPMS must be put back by hand.
    if (dpmsWasOn) DPMSEnable(display.get());
    // Waits until the server has handled the DPMS request, before the connection closes on return.
    XSync(display.get(), False);
    return false;
  }
  // The members change only after the server accepted everything, so a failed attempt leaves no
  // half-made hold behind.
  xDisplay_ = std::move(display);
  dpmsWasOn_ = dpmsWasOn;
  return true;
}

void ScreenSaverSleepBlocker::resumeX() {
  {
    // The inner block ends the trap before the connection it works on is closed below.
    X11ErrorTrap trap(xDisplay_.get());
    XScreenSaverSuspend(xDisplay_.get(), False);
    if (dpmsWasOn_) DPMSEnable(xDisplay_.get());
    if (auto error = trap.check()) {
      log.notice("restoring the X screensaver failed: " + error->description);
    }
  }
  xDisplay_.reset();
  dpmsWasOn_ = false;
}

std::unique_ptr<DisplaySleepBlocker> makeSystemDisplaySleepBlocker(const std::string& displayName) {
  auto bus = sessionBus();
  // Every kind other than X11 takes the session manager route, which does not use displayName.
  if (DisplayServerDetection::forDisplay(displayName) != DisplayServerKind::x11) {
    return std::make_unique<GnomeSessionSleepBlocker>(bus.get());
  }
  return std::make_unique<ScreenSaverSleepBlocker>(bus.get(), displayName);
}

}  // namespace ombrel
