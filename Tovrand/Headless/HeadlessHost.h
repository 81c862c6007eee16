// `ombrel --headless`: the app model on a GLib main loop with the control socket, the pause hot
// key and a terminal front end (status lines; the pairing link and QR code when standard output
// is a terminal; the pairing question when standard input is one, read while the host owns that
// terminal). SIGTERM and SIGINT end a running session as the host quitting and return 0.
#pragma once

#include <iosfwd>

namespace ombrel {

// The process's exit status.
[[nodiscard]] int runHeadlessHost(std::ostream& out, std::ostream& err);

}  // namespace ombrel
