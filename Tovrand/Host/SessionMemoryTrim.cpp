#include "Tovrand/Host/SessionMemoryTrim.h"

#include <malloc.h>

#include <cstdlib>

namespace ombrel {

SessionMemoryTrim::SessionMemoryTrim(MainQueue& queue, Trim trim)
    : queue_(queue), trim_(trim ? std::move(trim) : Trim([] { malloc_trim(0); })) {}

void SessionMemoryTrim::limitArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  mallopt(M_ARENA_MAX, 2);
}

SessionMemoryTrim::~SessionMemoryTrim() {
  timer_.cancel();
}

void SessionMemoryTrim::sessionChanged(bool connected) {
  const bool ended = connected_ && !connected;
  connected_ = connected;
  if (!ended || trimPending_) return;
  trimPending_ = true;
  // Also when the phone is back by then: a quick reconnect is when the last session's memory
  // most needs to go. The timer is cancelled with this object, so the task never outlives it.
  timer_ = queue_.postAfter(kDelay, [this] {
    trimPending_ = false;
    trim_();
  });
}

}  // namespace ombrel
