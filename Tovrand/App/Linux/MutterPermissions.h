// The two permissions in a Wayland session: mutter's ScreenCast and RemoteDesktop on the session
// bus grant both, with no dialog (the interfaces trust the session's own user). A compositor
// without them grants neither; the log says which interfaces are missing.
#pragma once

#include <memory>

#include "Tovrand/App/PermissionSource.h"

namespace ombrel {

[[nodiscard]] std::unique_ptr<PermissionSource> makeMutterPermissions();

}  // namespace ombrel
