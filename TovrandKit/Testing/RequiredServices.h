// Test aid for tests that need the X display or the D-Bus session bus. In a bare build folder they
// skip themselves where those are missing; scripts/test starts both and sets
// OMBREL_REQUIRE_SERVICES=1, and there a missing one fails the test: a service that did not come
// up must not pass as a row of skipped tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace ombrel::testing {

inline bool servicesRequired() {
  const char* value = std::getenv("OMBREL_REQUIRE_SERVICES");
  return value && *value && std::string_view(value) != "0";
}

inline bool displayMissing() {
  const char* display = std::getenv("DISPLAY");
  return !display || !*display;
}

inline bool sessionBusMissing() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return !address || !*address;
}

}  // namespace ombrel::testing

// Skips (or, when services are required, fails) the calling test or SetUp. `what` names the
// service for the message.
#define OMBREL_NEEDS_SERVICE(missing, what)                                  \
  do {                                                                       \
    if (missing) {                                                           \
      if (::ombrel::testing::servicesRequired()) {                           \
        GTEST_FAIL() << "needs " << (what) << ", which is missing although " \
                     << "OMBREL_REQUIRE_SERVICES is set";                    \
      } else {                                                               \
        GTEST_SKIP() << "needs " << (what) << " (scripts/test starts it)";   \
      }                                                                      \
    }                                                                        \
  } while (false)

// Skips the calling test where the machine lacks what no test run provides (root, an X server
// with DPMS): a skip even when services are required. Keep what it guards covered by a test that
// runs everywhere.
#define OMBREL_NEEDS_MACHINE(missing, what)                                      \
  do {                                                                           \
    if (missing) GTEST_SKIP() << "needs " << (what) << " (not on this machine)"; \
  } while (false)

#define OMBREL_NEEDS_DISPLAY() \
  OMBREL_NEEDS_SERVICE(::ombrel::testing::displayMissing(), "an X server (DISPLAY)")
#define OMBREL_NEEDS_SESSION_BUS()                             \
  OMBREL_NEEDS_SERVICE(::ombrel::testing::sessionBusMissing(), \
                       "a D-Bus session bus (DBUS_SESSION_BUS_ADDRESS)")
