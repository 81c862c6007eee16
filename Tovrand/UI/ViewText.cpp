/*
 * Turns app, device and time state into the short texts and symbol names the views show. The
 * status functions test their conditions in order, and the first that holds decides the wording.
 * Device statuses that need a date or an age hand the time on to abbreviatedDate or relativeTime,
 * which both read it in the process's local time zone. Nothing is kept between calls.
 */
#include "Tovrand/UI/ViewText.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <utility>

namespace ombrel::ViewText {

std::string panelStatus(AppPhase phase, bool paused, SignalingState signaling) {
  if (phase == AppPhase::signedOut) return "Sign in to make this Mac reachable.";
  if (paused) return "Offline. Nobody can connect.";
  switch (signaling) {
    case SignalingState::connecting:
      return "Connecting\u2026";
    case SignalingState::online:
      return "Your devices can reach this Mac.";
    case SignalingState::offline:
    case SignalingState::signedOut:
      break;
  }
  return "Not reachable. Check the internet connection.";
}

std::string_view presence(bool connected, bool paused, SignalingState signaling) {
  // A live connection outranks a pause, so connected and paused together still read "connected".
  if (connected) return "connected";
  if (paused) return "offline";
  switch (signaling) {
    case SignalingState::online:
      return "online";
    case SignalingState::connecting:
      return "connecting";
    case SignalingState::offline:
    case SignalingState::signedOut:
      break;
  }
  return "offline";
}

std::string_view deviceSymbol(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::mac:
      return "laptopcomputer";
    case DeviceKind::tablet:
      return "ipad";
    case DeviceKind::phone:
      break;
  }
  // Phones share this return with any value outside the enum, so the view gets a symbol name
  // either way.
  return "iphone";
}

bool pairEnabled(bool paused, SignalingState signaling) {
  return !paused && signaling == SignalingState::online;
}

std::string permissionWarning(bool screenRecording, bool accessibility) {
  // One warning at a time: with both permissions missing, Accessibility is named only after Screen
  // Recording is granted.
  if (!screenRecording) return "Allow Screen Recording\u2026";
  if (!accessibility) return "Allow Accessibility\u2026";
  return {};
}

std::string goOfflineText(bool connected) {
  return connected ? "Disconnect and Go Offline" : "Go Offline";
}

std::string panelDeviceStatus(bool connected, bool online) {
  if (connected) return "Connected";
  return online ? "Online" : "Offline";
}

std::string settingsDeviceStatus(bool connected, bool online, WallClock::time_point pairedAt) {
  if (connected) return "Using this Mac now";
  if (online) return "Online";
  return "Paired " + abbreviatedDate(pairedAt);
}

std::string connectedDetail(std::optional<PeerState> state) {
  // An empty optional never equals a value, so no state reads the same as every state but
  // connecting.
  return state == PeerState::connecting ? "Connecting\u2026" : "Using this Mac";
}

std::string abbreviatedDate(WallClock::time_point when) {
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = WallClock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_mon counts from 0, which fits the array, and tm_year counts from 1900.
  return std::string(kMonths.at(static_cast<std::size_t>(local.tm_mon))) + " " +
         std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
}

std::string relativeTime(WallClock::time_point when, WallClock::time_point now) {
  using namespace std::chrono;
  bool past = when <= now;
  // Ordering the pair keeps every difference below at zero or more; `past` alone remembers the
  // direction. Equal times count as past.
  auto [from, to] = past ? std::pair(when, now) : std::pair(now, when);
  // Years and months are calendar ones, counted on the local dates as a calendar does (March 1
  // to March 31 is four weeks, not a month); shorter units are plain durations.
  std::time_t fromSeconds = WallClock::to_time_t(from);
  std::time_t toSeconds = WallClock::to_time_t(to);
  std::tm a{};
  std::tm b{};
  ::localtime_r(&fromSeconds, &a);
  ::localtime_r(&toSeconds, &b);
  auto months = (b.tm_year - a.tm_year) * 12 + (b.tm_mon - a.tm_mon);
  auto restOfMonth = [](const std::tm& t) {
    return std::tuple(t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  };
  // A month counts only once its day and time of day are reached again. January 31 to February 28
  // starts as 1 and drops to 0, so it reads as 4 weeks; April 1, 2024 to March 31, 2025 stays at
  // 11 because 31 is past 1.
  if (months > 0 && restOfMonth(b) < restOfMonth(a)) --months;
  auto seconds = duration_cast<std::chrono::seconds>(to - from).count();

  struct Unit {
    std::int64_t count;
    std::string_view name;
    // The named form of one unit, past and future ("yesterday", "tomorrow").
    std::string_view last;
    std::string_view next;
  };
  // Ordered from largest to smallest, since the loop stops at the first unit with a count of at
  // least 1. Divisions drop the remainder: 36 hours is 129600 seconds, which gives 0 weeks and 1
  // day, so "yesterday".
  const std::array<Unit, 7> units{{
      {months / 12, "year", "last year", "next year"},
      {months, "month", "last month", "next month"},
      {seconds / (7 * 86400), "week", "last week", "next week"},
      {seconds / 86400, "day", "yesterday", "tomorrow"},
      {seconds / 3600, "hour", "", ""},
      {seconds / 60, "minute", "", ""},
      {seconds, "second", "", ""},
  }};
  for (const auto& unit : units) {
    if (unit.count < 1) continue;
    // Hours, minutes and seconds have no named form, so a single one falls through to "1 hour ago"
    // or "in 1 hour".
    if (unit.count == 1 && !unit.last.empty()) return std::string(past ? unit.last : unit.next);
    auto amount =
        std::to_string(unit.count) + " " + std::string(unit.name) + (unit.count == 1 ? "" : "s");
    return past ? amount + " ago" : "in " + amount;
  }
  // Reached only when the times are less than a second apart, as the cast to seconds drops the
  // fraction.
  return "now";
}

std::string accountDeviceStatus(const AccountDevice& device, std::string_view thisDeviceId,
                                WallClock::time_point now) {
  // Comes before the online test, so this device never shows its own presence.
  if (device.id == thisDeviceId) return "This device";
  if (device.online) return "Online";
  if (!device.lastSeenAt) return "Added " + abbreviatedDate(device.createdAt);
  return "Last online " + relativeTime(*device.lastSeenAt, now);
}

std::string countdown(WallClock::duration remaining) {
  using namespace std::chrono;
  // Rounding up keeps "0:00" for when nothing is left: 299.4 seconds reads "5:00" and 1
  // millisecond "0:01". Negative durations are raised to 0.
  auto seconds = std::max<std::int64_t>(0, ceil<std::chrono::seconds>(remaining).count());
  char text[32];
  if (seconds >= 3600) {
    // 3725 seconds gives 1 hour, 62 % 60 = 2 minutes and 5 seconds: "1:02:05".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace ombrel::ViewText
