// Bytes on the session's data channels: one JSON document per message, and the frame-rate rule.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "TovrandKit/Protocol/HostEvent.h"
#include "TovrandKit/Protocol/RemoteInput.h"
#include "TovrandKit/Runtime/Base64.h"

namespace ombrel::ChannelCoding {

inline constexpr std::array<int, 3> frameRates = {15, 30, 60};

// Empty bytes when the value cannot be encoded.
[[nodiscard]] Bytes encode(const RemoteInput& input);
[[nodiscard]] Bytes encode(const HostEvent& event);

// Nothing when the bytes are not exactly one such message.
[[nodiscard]] std::optional<RemoteInput> decodeRemoteInput(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::optional<HostEvent> decodeHostEvent(std::span<const std::uint8_t> bytes);

// The supported rate nearest to the request; ties keep the lower rate.
[[nodiscard]] int snapFrameRate(std::int64_t requested);

}  // namespace ombrel::ChannelCoding
