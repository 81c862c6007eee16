// Why an incoming sealed message was not opened. The case name is its text form (it shows in the
// log line for a dropped frame).
#pragma once

#include <string_view>

namespace ombrel {

enum class SealError { malformed, unknownSender, badSignature, wrongRecipient, stale, replayed };

[[nodiscard]] constexpr std::string_view toString(SealError error) {
  switch (error) {
    case SealError::malformed:
      return "malformed";
    case SealError::unknownSender:
      return "unknownSender";
    case SealError::badSignature:
      return "badSignature";
    case SealError::wrongRecipient:
      return "wrongRecipient";
    case SealError::stale:
      return "stale";
    case SealError::replayed:
      return "replayed";
  }
  return "malformed";
}

}  // namespace ombrel
