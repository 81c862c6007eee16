// Whether the screen is locked, for the host service to tell the phone. The app model creates one
// and keeps it for the application's life; it lives on the main thread. Where the state comes from
// is the platform's business (LockSignals): on Linux, logind and the screensaver over D-Bus.
#pragma once

#include <functional>
#include <memory>

#include "TovrandKit/Runtime/Published.h"

namespace ombrel {

// The platform's lock state: what it is now, and each lock and unlock from then on.
class LockSignals {
 public:
  virtual ~LockSignals() = default;

  // False when the state cannot be read.
  [[nodiscard]] virtual bool currentlyLocked() = 0;

  // Reports on the main thread, until this object is destroyed: true for each lock, false for
  // each unlock, repeats included.
  virtual void observe(std::function<void(bool locked)> report) = 0;
};

class LockMonitor {
 public:
  explicit LockMonitor(std::unique_ptr<LockSignals> signals);
  LockMonitor(const LockMonitor&) = delete;
  LockMonitor& operator=(const LockMonitor&) = delete;
  ~LockMonitor();

  // Every lock or unlock heard is assigned, equal values included; subscribers filter.
  [[nodiscard]] const Published<bool>& isLocked() const { return isLocked_; }
  [[nodiscard]] Published<bool>& isLocked() { return isLocked_; }

 private:
  Published<bool> isLocked_;
  // Declared after the value it reports into, so it stops reporting before the value goes.
  std::unique_ptr<LockSignals> signals_;
};

// The session's lock state from logind and the screensaver on the session and system buses.
[[nodiscard]] std::unique_ptr<LockSignals> makeSystemLockSignals();

}  // namespace ombrel
