/*
 * Answers the two permission questions by asking the X11 capture code and the input code anew on
 * each call; the adapter holds no state, so nothing is cached here.
 */
#include "Tovrand/App/PermissionSource.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Input/InputPermission.h"

namespace ombrel {
namespace {

class X11Permissions final : public PermissionSource {
 public:
  bool screenRecordingGranted() override { return X11DisplayCapture::permissionGranted(); }
  bool accessibilityGranted() override { return isAccessibilityGranted(); }
};

}  // namespace

std::unique_ptr<PermissionSource> makeSystemPermissions() {
  return std::make_unique<X11Permissions>();
}

}  // namespace ombrel
