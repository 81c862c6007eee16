#include "Tovrand/Displays/Linux/X11Connection.h"

#include <X11/Xlib.h>

namespace ombrel {

void XDisplayCloser::operator()(Display* display) const {
  if (display) XCloseDisplay(display);
}

XDisplayPtr openXDisplay(const std::string& name) {
  return XDisplayPtr(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
}

void XFreeDeleter::operator()(void* memory) const {
  if (memory) XFree(memory);
}

}  // namespace ombrel
