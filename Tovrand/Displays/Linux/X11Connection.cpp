#include "Tovrand/Displays/Linux/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <mutex>

#include "Tovrand/Displays/Linux/X11ErrorTrap.h"

namespace ombrel {

namespace {

std::mutex anchorMutex;
Display* anchor = nullptr;  // never closed: see keepExtensionListsAlive

// libXi frees its list of per-connection extension data when the last connection that used XInput
// closes, and clears the list's pointer without a lock. A connection that starts using XInput on
// another thread at that moment adds itself to a freed or null list: a crash, or a heap corrupted
// much later. One connection that has used XInput and stays open for the life of the process keeps
// the list in place. It is opened before any connection of ours is handed out, so no thread can
// be first to create the list either. It is never read from, so even a server that goes away
// leaves it untouched.
void keepExtensionListsAlive(const std::string& name) {
  std::lock_guard lock(anchorMutex);
  if (anchor) return;
  anchor = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!anchor) return;
  int major = 2, minor = 0;
  // Adds the connection to the list whether or not the server has XInput.
  XIQueryVersion(anchor, &major, &minor);
}

}  // namespace

void initializeXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    X11ErrorTrap::installHandler();
  });
}

void closeXDisplay(Display* display) {
  XCloseDisplay(display);
}

XDisplayPtr openXDisplay(const std::string& name) {
  // For a program whose main forgot: still before the first connection of ours.
  initializeXlib();
  keepExtensionListsAlive(name);
  return XDisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

void freeXMemory(void* memory) {
  XFree(memory);
}

}  // namespace ombrel
