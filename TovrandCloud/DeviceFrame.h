// A frame that a device sends for another device, read in one pass without building a JSON
// document: the relay only needs where it goes, and hands the type and payload on as they were
// written. Pure functions; called on a connection's strand before the server's lock is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::cloud::DeviceFrame {

struct Read {
  // Decoded: the device it is for.
  std::string to;
  // JSON text as the sender wrote it: a non-empty string, and any value or none.
  std::string_view typeJson;
  std::optional<std::string_view> payloadJson;
};

// Refuses what the service's JSON reader refuses (malformed text or UTF-8, nesting past its
// depth, an object past its member count) and an object without non-empty strings "to" and
// "type". Of members given twice, the last counts. The views point into `text`.
[[nodiscard]] std::optional<Read> read(std::string_view text);

// What the receiver gets: {"from", "type", "payload"}, the payload null when there was none.
[[nodiscard]] std::string relayed(std::string_view fromDeviceId, const Read& frame);

}  // namespace ombrel::cloud::DeviceFrame
