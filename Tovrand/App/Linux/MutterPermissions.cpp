#include "Tovrand/App/Linux/MutterPermissions.h"

#include "Tovrand/Capture/Linux/MutterScreenCast.h"

namespace ombrel {
namespace {

// The bus names were looked up once when the layers were chosen; what the process decided
// then holds for its whole life, as on X11, where a server's extensions do not change.
class MutterPermissions final : public PermissionSource {
 public:
  bool screenRecordingGranted() override { return MutterScreenCast::permissionGranted(); }
  bool accessibilityGranted() override { return MutterScreenCast::permissionGranted(); }
};

}  // namespace

std::unique_ptr<PermissionSource> makeMutterPermissions() {
  return std::make_unique<MutterPermissions>();
}

}  // namespace ombrel
