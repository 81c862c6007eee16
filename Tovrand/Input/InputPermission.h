// Whether this process may post synthetic input (the accessibility permission): on X11, the
// display opens and offers XTEST. The host service refuses sessions without it.
#pragma once

#include <string>

namespace ombrel {

// Opens and closes a connection on each call: cheap enough for a periodic permission poll.
[[nodiscard]] bool isAccessibilityGranted(const std::string& displayName = {});

}  // namespace ombrel
