// Whether this process has a D-Bus session bus to reach, asked before GLib is allowed to connect:
// GLib would otherwise try X11 autolaunch, which starts a bus of its own.
#pragma once

namespace ombrel {

// The bus address variable, else GLib's fallback socket in the runtime folder.
[[nodiscard]] bool sessionBusConfigured();

}  // namespace ombrel
