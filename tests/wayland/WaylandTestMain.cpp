// The main of the Wayland tests: the headless mutter session is started once for the binary,
// before any test, and its processes stopped after the last.
#include <gtest/gtest.h>

#include "tests/wayland/MutterEnvironment.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest owns the environment from here and deletes it after TearDown.
  ::testing::AddGlobalTestEnvironment(&ombrel::testing::MutterEnvironment::instance());
  return RUN_ALL_TESTS();
}
