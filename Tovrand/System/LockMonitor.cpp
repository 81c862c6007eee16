/*
 * Starts from the source's current lock state, then publishes each report it makes.
 */
#include "Tovrand/System/LockMonitor.h"

namespace ombrel {

// isLocked_ is declared first, so signals is read before it is moved from.
LockMonitor::LockMonitor(std::unique_ptr<LockSignals> signals)
    : isLocked_(signals->currentlyLocked()), signals_(std::move(signals)) {
  signals_->observe([this](bool locked) { isLocked_.set(locked); });
}

LockMonitor::~LockMonitor() = default;

}  // namespace ombrel
