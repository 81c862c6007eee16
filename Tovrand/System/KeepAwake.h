// Holds off display sleep while the host is online, so the phone can reach this computer. The app
// model creates one and keeps it for the application's life; it lives on the main thread. How the
// display is kept awake is the platform's business (DisplaySleepBlocker): on Linux, the session's
// screensaver over D-Bus, else the X screensaver and DPMS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ombrel {

// The platform's display-sleep assertions.
class DisplaySleepBlocker {
 public:
  virtual ~DisplaySleepBlocker() = default;

  // Holds display sleep off until release(); the assertion's id, or nothing when the platform
  // refused.
  [[nodiscard]] virtual std::optional<std::uint32_t> hold(const std::string& reason) = 0;
  virtual void release(std::uint32_t assertion) = 0;
};

class KeepAwake {
 public:
  static constexpr char kReason[] = "Ombrel is online so your iPhone can reach this Mac";

  explicit KeepAwake(std::unique_ptr<DisplaySleepBlocker> blocker);
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  // Releases the assertion if one is held.
  ~KeepAwake();

  // Holds or releases the assertion; nothing when `on` is the current state. A hold the platform
  // refuses leaves the object inactive, so the next setActive(true) tries again.
  void setActive(bool on);

  [[nodiscard]] bool isActive() const { return isActive_; }
  // The held assertion's id; meaningful only while active.
  [[nodiscard]] std::uint32_t assertion() const { return assertion_; }

 private:
  std::unique_ptr<DisplaySleepBlocker> blocker_;
  std::uint32_t assertion_ = 0;
  bool isActive_ = false;
};

// The session's screensaver inhibition, or the X screensaver and DPMS where the session bus has
// no screensaver; on the display named (empty: DISPLAY).
[[nodiscard]] std::unique_ptr<DisplaySleepBlocker> makeSystemDisplaySleepBlocker(
    const std::string& displayName = {});

}  // namespace ombrel
