// A lock source that tests drive by hand: the monitor owns it, the test keeps a pointer and calls
// lock() and unlock() as the screensaver would.
#pragma once

#include <functional>
#include <utility>

#include "Tovrand/System/LockMonitor.h"

namespace ombrel {

class ManualLockSignals : public LockSignals {
 public:
  explicit ManualLockSignals(bool initiallyLocked = false) : initiallyLocked_(initiallyLocked) {}

  bool currentlyLocked() override { return initiallyLocked_; }
  void observe(std::function<void(bool)> report) override { report_ = std::move(report); }

  void lock() { report(true); }
  void unlock() { report(false); }

 private:
  void report(bool locked) {
    if (report_) report_(locked);
  }

  bool initiallyLocked_;
  std::function<void(bool)> report_;
};

}  // namespace ombrel
