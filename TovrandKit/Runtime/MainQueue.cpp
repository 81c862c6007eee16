#include "TovrandKit/Runtime/MainQueue.h"

#include <cstdio>
#include <cstdlib>

namespace ombrel {

// Checked in every build, not only debug ones: the tests run optimised, and touching a service off
// its thread is a data race whose symptoms appear far from the cause.
void MainQueue::assertMainThread() const {
  if (isCurrent()) return;
  std::fputs("ombrel: service state touched off the main thread\n", stderr);
  std::abort();
}

}  // namespace ombrel
