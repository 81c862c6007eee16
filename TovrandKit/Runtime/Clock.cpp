#include "TovrandKit/Runtime/Clock.h"

#include <cmath>
#include <ctime>

namespace ombrel {

MonotonicClock::time_point MonotonicClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

std::int64_t unixMillis(WallClock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

WallClock::time_point fromUnixMillis(double millis) noexcept {
  auto micros = std::llround(millis * 1000.0);
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(micros)));
}

double referenceSeconds(WallClock::time_point t) noexcept {
  auto sinceUnix = std::chrono::duration<double>(t.time_since_epoch()).count();
  return sinceUnix - static_cast<double>(kReferenceDateUnixSeconds);
}

WallClock::time_point fromReferenceSeconds(double seconds) noexcept {
  auto micros = std::llround((seconds + static_cast<double>(kReferenceDateUnixSeconds)) * 1e6);
  return WallClock::time_point(
      std::chrono::duration_cast<WallClock::duration>(std::chrono::microseconds(micros)));
}

}  // namespace ombrel
