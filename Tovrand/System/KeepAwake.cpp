/*
 * Turns repeated on and off requests into at most one outstanding hold on the blocker, and pairs
 * each granted hold with one release.
 */
#include "Tovrand/System/KeepAwake.h"

namespace ombrel {

KeepAwake::KeepAwake(std::unique_ptr<DisplaySleepBlocker> blocker) : blocker_(std::move(blocker)) {}

KeepAwake::~KeepAwake() {
  if (isActive_) blocker_->release(assertion_);
}

void KeepAwake::setActive(bool on) {
  if (on == isActive_) return;
  if (!on) {
    blocker_->release(assertion_);
    isActive_ = false;
    return;
  }
  if (auto held = blocker_->hold(kReason)) {
    assertion_ = *held;
    isActive_ = true;
  }
}

}  // namespace ombrel
