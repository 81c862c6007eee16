// The GNOME Wayland session the Wayland tests run against, started once per test binary as a
// GoogleTest global environment: a private D-Bus session bus, pipewire and wireplumber, and
// mutter headless with one 1920x1080 virtual monitor, all in a private XDG_RUNTIME_DIR that is
// removed at the end. The test process takes that session as its own (WAYLAND_DISPLAY, the bus,
// XDG_SESSION_TYPE=wayland, no DISPLAY). A program that is missing or a service that does not
// come up is named in ready()'s reason, and the tests fail or skip on it as RequiredServices.h
// says.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"

namespace ombrel::testing {

class MutterEnvironment final : public ::testing::Environment {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  void SetUp() override;
  void TearDown() override;

  // The one environment of this binary (installed by the Wayland tests' main).
  static MutterEnvironment& instance();
  [[nodiscard]] bool ready() const { return reason_.empty(); }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::string& runDir() const { return runDir_; }
  // mutter's process (for the benchmarks' compositor CPU); -1 before it started.
  [[nodiscard]] pid_t compositorPid() const { return compositorPid_; }
  // Applies a temporary configuration of the virtual monitor at `scale`, turned by `transform`
  // (1: a quarter turn); the error, empty on success.
  [[nodiscard]] static std::string applyMonitorConfig(GDBusConnection* bus, double scale,
                                                      std::uint32_t transform = 0);

  // The compositor's and the media services' logs, for a failing test's message.
  [[nodiscard]] std::string logs() const;

 private:
  bool start();
  bool spawn(const std::string& name, std::vector<std::string> argv);

  std::string runDir_;
  std::string reason_ = "the Wayland session was not started";
  std::vector<std::unique_ptr<test::ChildProcess>> processes_;
  pid_t busPid_ = 0;
  pid_t compositorPid_ = -1;
};

}  // namespace ombrel::testing

// Skips or fails (under OMBREL_REQUIRE_SERVICES) when the session did not come up.
#define OMBREL_NEEDS_MUTTER()                                    \
  OMBREL_NEEDS_SERVICE(                                          \
      !::ombrel::testing::MutterEnvironment::instance().ready(), \
      "a headless mutter session: " + ::ombrel::testing::MutterEnvironment::instance().reason())
