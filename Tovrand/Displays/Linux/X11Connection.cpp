#include "Tovrand/Displays/Linux/X11Connection.h"

#include <X11/Xlib.h>

#include <mutex>

#include "Tovrand/Displays/Linux/X11ErrorTrap.h"

namespace ombrel {

void initializeXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    X11ErrorTrap::installHandler();
  });
}

void XDisplayCloser::operator()(Display* display) const {
  if (display) XCloseDisplay(display);
}

XDisplayPtr openXDisplay(const std::string& name) {
  // For a program whose main forgot: still before the first connection of ours.
  initializeXlib();
  return XDisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

void XFreeDeleter::operator()(void* memory) const {
  if (memory) XFree(memory);
}

}  // namespace ombrel
