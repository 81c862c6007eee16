#include "Tovrand/Host/SessionMemoryTrim.h"

#include <malloc.h>

namespace ombrel {

SessionMemoryTrim::SessionMemoryTrim(MainQueue& queue, Trim trim)
    : queue_(queue), trim_(trim ? std::move(trim) : Trim([] { malloc_trim(0); })) {}

SessionMemoryTrim::~SessionMemoryTrim() {
  pending_.cancel();
}

void SessionMemoryTrim::sessionChanged(bool connected) {
  const bool ended = connected_ && !connected;
  connected_ = connected;
  if (connected) pending_.cancel();
  if (!ended) return;
  // The timer is cancelled with this object, so the task never outlives it.
  pending_ = queue_.postAfter(kDelay, [this] {
    if (!connected_) trim_();
  });
}

}  // namespace ombrel
