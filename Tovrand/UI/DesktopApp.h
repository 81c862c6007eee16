// `ombrel` with no arguments: the desktop application. One app model (with the control socket,
// so `ombrel ctl` and the scheme handler reach it) shown through a tray icon and its panel and
// the settings window titled "Ombrel", which opens at launch only when the model needs
// attention. Quitting by the tray, SIGTERM or the session manager's logout ends a running session
// as the host quitting.
#pragma once

#include <iosfwd>

namespace ombrel {

// Runs Qt's loop until the application quits; the process's exit status.
[[nodiscard]] int runDesktopApp(int& argc, char** argv, std::ostream& err);

}  // namespace ombrel
