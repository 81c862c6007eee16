/*
 * Turns app state and times into the short texts, symbol names and flags the views show. Functions
 * that take several states test them in order of precedence and return at the first that decides.
 * The device lines build on two helpers, abbreviatedDate for a calendar date and relativeTime for
 * a distance from now.
 */
#include "Tovrand/UI/ViewText.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace ombrel::ViewText {

std::string panelStatus(AppPhase phase, bool paused, SignalingState signaling) {
  // Being signed out outranks a pause, and a pause outranks the signaling state, so a paused host
  // is not told to check its internet connection.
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
  return "iphone";
}

bool pairEnabled(bool paused, SignalingState signaling) {
  return !paused && signaling == SignalingState::online;
}

std::string permissionWarning(bool screenRecording, bool accessibility) {
  // One warning at a time: with both permissions missing, Screen Recording is asked for first and
  // Accessibility follows once that is granted.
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
  // An empty optional is unequal to any state, so an unknown peer state reads as "Using this Mac".
  return state == PeerState::connecting ? "Connecting\u2026" : "Using this Mac";
}

std::string abbreviatedDate(WallClock::time_point when) {
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = WallClock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // tm_mon counts from 0 and tm_year from 1900, so month 2, day 4 and year 125 give "Mar 4, 2025".
  return std::string(kMonths.at(static_cast<std::size_t>(local.tm_mon))) + " " +
         std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
}

// Uses the largest unit that fits and drops the remainder. 90 minutes ago is 5400 seconds, and
// 5400 / 3600 = 1 gives "1 hour ago"; 36 hours ahead is 129600 seconds, one day, which gives
// "tomorrow".
std::string relativeTime(WallClock::time_point when, WallClock::time_point now) {
  using namespace std::chrono;
  // The cast truncates towards zero, so less than a second in either direction reads "now".
  auto seconds = duration_cast<std::chrono::seconds>(now - when).count();
  bool past = seconds >= 0;
  auto magnitude = past ? seconds : -seconds;
  if (magnitude < 1) return "now";
  struct Unit {
    std::int64_t seconds;
    std::string_view name;
    // The named form of one unit, past and future ("yesterday", "tomorrow").
    std::string_view last;
    std::string_view next;
  };
  // Must stay ordered from largest to smallest, since the loop stops at the first fit. Years and
  // months have fixed lengths, so 364 days reads "12 months ago". Units with empty names are
  // written with a number even for a count of one.
  static constexpr std::array<Unit, 7> kUnits{{
      {365 * 86400, "year", "last year", "next year"},
      {30 * 86400, "month", "last month", "next month"},
      {7 * 86400, "week", "last week", "next week"},
      {86400, "day", "yesterday", "tomorrow"},
      {3600, "hour", "", ""},
      {60, "minute", "", ""},
      {1, "second", "", ""},
  }};
  for (const auto& unit : kUnits) {
    if (magnitude < unit.seconds) continue;
    auto count = magnitude / unit.seconds;
    if (count == 1 && !unit.last.empty()) return std::string(past ? unit.last : unit.next);
    auto amount = std::to_string(count) + " " + std::string(unit.name) + (count == 1 ? "" : "s");
    return past ? amount + " ago" : "in " + amount;
  }
  return "now";
}

std::string accountDeviceStatus(const AccountDevice& device, std::string_view thisDeviceId,
                                WallClock::time_point now) {
  // The order matters: this device is named as such even while it is online, and a last-seen time
  // is used only for devices that are offline.
  if (device.id == thisDeviceId) return "This device";
  if (device.online) return "Online";
  if (!device.lastSeenAt) return "Added " + abbreviatedDate(device.createdAt);
  return "Last online " + relativeTime(*device.lastSeenAt, now);
}

std::string countdown(WallClock::duration remaining) {
  using namespace std::chrono;
  // Rounded up, so "0:00" appears only when no time is left: 298.4 seconds counts as 299 and reads
  // "4:59". Time already past is raised to 0.
  auto seconds = std::max<std::int64_t>(0, ceil<std::chrono::seconds>(remaining).count());
  char text[32];
  // The hours field appears only from one hour on: 3725 seconds gives "1:02:05".
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace ombrel::ViewText
