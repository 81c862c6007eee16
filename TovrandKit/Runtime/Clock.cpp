/*
 * Converts wall times to and from plain numbers and reads the boot-time clock. Numbers coming in,
 * as milliseconds or as reference seconds, are scaled to microseconds and meet in fromUnixMicros,
 * which rounds and clamps them; wallTimeAfter does its own clamping in the clock's units. The
 * outgoing conversions apply no limit.
 */
#include "TovrandKit/Runtime/Clock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace ombrel {
namespace {

constexpr auto kLimit = std::chrono::duration_cast<WallClock::duration>(kWallTimeLimit);

// Whole microseconds since 1970, clamped before any conversion to an integer.
WallClock::time_point fromUnixMicros(double micros) noexcept {
  // std::clamp passes not-a-number through, and converting that to an integer is undefined, so it
  // has to be dealt with first.
  if (std::isnan(micros)) return WallClock::time_point();
  const auto limit = static_cast<double>(kWallTimeLimit.count());
  auto whole = static_cast<std::int64_t>(std::round(std::clamp(micros, -limit, limit)));
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(whole)));
}

}  // namespace

MonotonicClock::time_point MonotonicClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// The cast drops the fraction toward zero: -1.5 ms gives -1.
std::int64_t unixMillis(WallClock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallClock::time_point fromUnixMillis(double millis) noexcept {
  return fromUnixMicros(millis * 1000.0);
}

double referenceSeconds(WallClock::time_point t) noexcept {
  auto sinceUnix = std::chrono::duration<double>(t.time_since_epoch()).count();
  return sinceUnix - static_cast<double>(kReferenceDateUnixSeconds);
}

WallClock::time_point fromReferenceSeconds(double seconds) noexcept {
  return fromUnixMicros((seconds + static_cast<double>(kReferenceDateUnixSeconds)) * 1e6);
}

WallClock::time_point wallTimeAfter(WallClock::time_point t, double seconds) noexcept {
  using Seconds = std::chrono::duration<double>;
  // Clamping first keeps the subtractions below in range even when `t` is the clock's own minimum
  // or maximum.
  auto base = std::clamp(t.time_since_epoch(), -kLimit, kLimit);
  if (std::isnan(seconds)) return WallClock::time_point(base);
  // The offset is bounded so that base + offset stays within ±kLimit: neither the conversion
  // to integer nanoseconds nor the sum can overflow.
  auto offset = std::clamp(seconds, std::chrono::duration_cast<Seconds>(-kLimit - base).count(),
                           std::chrono::duration_cast<Seconds>(kLimit - base).count());
  auto moved = base + std::chrono::duration_cast<WallClock::duration>(Seconds(offset));
  // Seconds this large are rounded when held as a double, so the sum can land slightly past the
  // limit.
  return WallClock::time_point(std::clamp(moved, -kLimit, kLimit));
}

}  // namespace ombrel
