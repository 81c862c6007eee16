// The views' derived texts and conditions: what the panel and the settings window show for a
// state of the app model. Pure functions of what they are given (times are passed in), so the
// adapters stay thin and the rules read in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Tovrand/App/AppStatus.h"
#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Protocol/DeviceKind.h"
#include "TovrandKit/Runtime/Clock.h"

namespace ombrel::ViewText {

// The panel header's status line.
[[nodiscard]] std::string panelStatus(AppPhase phase, bool paused, SignalingState signaling);
// The status dot's presence: "online", "connected", "connecting" or "offline".
[[nodiscard]] std::string_view presence(bool connected, bool paused, SignalingState signaling);
// The symbol of a device kind: "laptopcomputer", "iphone" or "ipad".
[[nodiscard]] std::string_view deviceSymbol(DeviceKind kind);
// "Pair a Device…" and "Show Code…" are offered only while the host is reachable.
[[nodiscard]] bool pairEnabled(bool paused, SignalingState signaling);
// The panel's warning row, empty when both permissions are granted.
[[nodiscard]] std::string permissionWarning(bool screenRecording, bool accessibility);
[[nodiscard]] std::string goOfflineText(bool connected);
[[nodiscard]] std::string panelDeviceStatus(bool connected, bool online);
[[nodiscard]] std::string settingsDeviceStatus(bool connected, bool online,
                                               WallClock::time_point pairedAt);
[[nodiscard]] std::string connectedDetail(std::optional<PeerState> state);
// "Mar 4, 2025", in the local time zone.
[[nodiscard]] std::string abbreviatedDate(WallClock::time_point when);
// "5 minutes ago", "yesterday", "in 2 hours", "now".
[[nodiscard]] std::string relativeTime(WallClock::time_point when, WallClock::time_point now);
// The line under an account device's name.
[[nodiscard]] std::string accountDeviceStatus(const AccountDevice& device,
                                              std::string_view thisDeviceId,
                                              WallClock::time_point now);
// A live countdown's reading: "4:59", never below "0:00".
[[nodiscard]] std::string countdown(WallClock::duration remaining);

}  // namespace ombrel::ViewText
