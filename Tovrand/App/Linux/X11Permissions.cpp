#include "Tovrand/App/Linux/MutterPermissions.h"
#include "Tovrand/App/PermissionSource.h"
#include "Tovrand/Capture/Linux/X11DisplayCapture.h"
#include "Tovrand/Displays/Linux/DisplayServerDetection.h"
#include "Tovrand/Displays/Linux/X11Connection.h"
#include "Tovrand/Input/InputPermission.h"

namespace ombrel {
namespace {

// Asked for every opened peer message and by the model's poll: a new connection each time would
// turn a burst of ICE candidates into a burst of connections to the X server. One connection
// stays open instead, and since a server's extensions do not change while it runs, each answer
// is read once per connection. A display that does not open is tried again on the next question.
class X11Permissions final : public PermissionSource {
 public:
  explicit X11Permissions(std::string displayName) : displayName_(std::move(displayName)) {}

  bool screenRecordingGranted() override { return connect() && sharedMemory_; }
  bool accessibilityGranted() override { return connect() && xtest_; }

 private:
  bool connect() {
    if (connection_) return true;
    connection_ = openXDisplay(displayName_);
    if (!connection_) return false;
    sharedMemory_ = X11DisplayCapture::permissionGranted(connection_.get());
    xtest_ = isAccessibilityGranted(connection_.get());
    return true;
  }

  std::string displayName_;
  XDisplayPtr connection_;
  bool sharedMemory_ = false;
  bool xtest_ = false;
};

}  // namespace

std::unique_ptr<PermissionSource> makeSystemPermissions(const std::string& displayName) {
  if (DisplayServerDetection::forDisplay(displayName) != DisplayServerKind::x11) {
    return makeMutterPermissions();
  }
  return std::make_unique<X11Permissions>(displayName);
}

}  // namespace ombrel
