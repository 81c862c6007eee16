// The main of test programs that open X displays: Xlib must be ready for threads, and its
// default error handler replaced, before GoogleTest starts anything.
#include <gtest/gtest.h>

#include "Tovrand/Displays/Linux/X11Connection.h"

int main(int argc, char** argv) {
  ombrel::initializeXlib();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
