// The display-sleep assertion as the app model drives it: it says whether it is wanted, the
// implementation creates or releases its assertion only on a change. Main thread only.
#pragma once

namespace ombrel {

class KeepAwakeSwitch {
 public:
  virtual ~KeepAwakeSwitch() = default;
  virtual void setActive(bool on) = 0;
  [[nodiscard]] virtual bool isActive() const = 0;
};

}  // namespace ombrel
