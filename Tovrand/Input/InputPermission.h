// Whether this process may post synthetic input (the accessibility permission): on X11, the
// display opens and offers XTEST. The host service refuses sessions without it.
#pragma once

#include <string>

#include "Tovrand/Displays/Linux/X11Connection.h"

namespace ombrel {

// Opens and closes a connection: for a one-off question. What asks again and again keeps a
// connection and asks on it (makeSystemPermissions).
[[nodiscard]] bool isAccessibilityGranted(const std::string& displayName = {});
[[nodiscard]] bool isAccessibilityGranted(Display* connection);

}  // namespace ombrel
