// Owners for Xlib handles, so that no X resource outlives the code that asked for it. Xlib types
// are declared here without Xlib's headers, whose macros (None, Bool, Status) leak into every
// includer.
#pragma once

#include <memory>
#include <string>

#include "TovrandKit/Runtime/CHandle.h"

struct _XDisplay;  // NOLINT(bugprone-reserved-identifier): Xlib's own name
using Display = _XDisplay;

namespace ombrel {

// XCloseDisplay and XFree, for handle types named where Xlib's headers are not included.
void closeXDisplay(Display* display);
void freeXMemory(void* memory);

using XDisplayPtr = CHandle<Display, closeXDisplay>;

// Makes Xlib safe to use from several threads (capture, its control thread and the main thread
// each have connections, and the extension libraries keep lists shared by all of them) and
// installs the process-wide X error handler (X11ErrorTrap). Every program that may open an X
// display calls it first in main, before any thread starts; later calls do nothing.
void initializeXlib();

// An empty name opens the display named by DISPLAY. Null when it cannot be opened. The first call
// also opens one connection that stays open for the life of the process (a descriptor that tests
// counting them see once), so that connections may be opened and closed on any thread.
[[nodiscard]] XDisplayPtr openXDisplay(const std::string& name = {});

// For memory that Xlib hands out and XFree releases.
template <typename T>
using XMemoryPtr = CHandle<T, freeXMemory>;

}  // namespace ombrel
