// The two permissions as a test sets them, read afresh on each call as the system's are; both
// granted until the test says otherwise.
#pragma once

#include "Tovrand/App/PermissionSource.h"

namespace ombrel {

class SettablePermissions final : public PermissionSource {
 public:
  bool screenRecordingGranted() override { return screen; }
  bool accessibilityGranted() override { return input; }
  bool screen = true;
  bool input = true;
};

}  // namespace ombrel
