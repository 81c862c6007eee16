// What answers the control socket's requests: the app model implements it. The server calls
// handle() on the main thread, one request per client at a time; the reply may come at once or
// later (a wait answers when the outcome is known), also on the main thread. Replying after the
// client went away, or twice, does nothing.
#pragma once

#include <functional>

#include "Tovrand/Control/ControlProtocol.h"

namespace ombrel {

class ControlHandler {
 public:
  using Reply = std::function<void(ControlAnswer)>;

  virtual ~ControlHandler() = default;
  virtual void handle(const ControlRequest& request, Reply reply) = 0;
};

}  // namespace ombrel
