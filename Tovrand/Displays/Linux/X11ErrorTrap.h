// X protocol errors as failed operations. One process-wide handler (installed by initializeXlib)
// records each error against the connection and the request that caused it; an X11ErrorTrap set
// on a connection before a group of requests claims the errors of those requests, so its owner
// can turn them into a failed capture, input or display read. An error that no trap claims is
// logged, never fatal. A trap lives on the thread that uses its connection.
#pragma once

#include <optional>
#include <string>

#include "Tovrand/Displays/Linux/X11Connection.h"

namespace ombrel {

struct X11Error {
  int errorCode = 0;
  int requestCode = 0;
  int minorCode = 0;
  unsigned long serial = 0;
  // The server's name for the error and the request, for logs and capture errors.
  std::string description;
};

class X11ErrorTrap {
 public:
  // Claims the errors of every request sent through `display` from now until the trap goes.
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits until the server has handled every request sent since the trap was set (one round
  // trip, none when the last of them was answered already) and returns the first error one of
  // them caused.
  [[nodiscard]] std::optional<X11Error> check();
  [[nodiscard]] bool failed() { return check().has_value(); }

  // Replaces Xlib's default handler, which ends the process on any error. Called once by
  // initializeXlib().
  static void installHandler();

 private:
  friend struct X11ErrorRecorder;

  Display* display_;
  unsigned long firstSerial_;
  // Written by the handler on whichever thread reads the connection; guarded by the recorder.
  std::optional<X11Error> error_;
};

}  // namespace ombrel
