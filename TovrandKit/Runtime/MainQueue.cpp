#include "TovrandKit/Runtime/MainQueue.h"

#include <cassert>

namespace ombrel {

void MainQueue::assertMainThread() const {
  assert(isCurrent() && "service state touched off the main thread");
}

}  // namespace ombrel
