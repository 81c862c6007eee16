// The two clocks every service reads through its MainQueue: wall time for time stamps that cross
// the network, and a monotonic clock that keeps counting through system sleep for timers.
#pragma once

#include <chrono>
#include <cstdint>

namespace ombrel {

using WallClock = std::chrono::system_clock;

// CLOCK_BOOTTIME: a session's timeout must not stall while the machine sleeps.
struct MonotonicClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Times made from numbers that come from outside (the network, a stored file) are clamped to
// this distance from 1970 (the years 1824 to 2115), so that the difference of any two of them
// still fits the clock's nanoseconds. Not-a-number reads as 1970.
inline constexpr std::chrono::microseconds kWallTimeLimit{4'600'000'000'000'000};

// Milliseconds since 1970-01-01T00:00:00Z.
[[nodiscard]] std::int64_t unixMillis(WallClock::time_point t) noexcept;
[[nodiscard]] WallClock::time_point fromUnixMillis(double millis) noexcept;

// Seconds since 2001-01-01T00:00:00Z, the reference date of stored time stamps.
inline constexpr std::int64_t kReferenceDateUnixSeconds = 978307200;
[[nodiscard]] double referenceSeconds(WallClock::time_point t) noexcept;
[[nodiscard]] WallClock::time_point fromReferenceSeconds(double seconds) noexcept;

// `t` moved by `seconds`, clamped like the conversions above.
[[nodiscard]] WallClock::time_point wallTimeAfter(WallClock::time_point t, double seconds) noexcept;

}  // namespace ombrel
