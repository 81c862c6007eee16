// Where the signaling connection stands, as the app model shows it.
#pragma once

#include <string_view>

namespace ombrel {

enum class SignalingState { offline, connecting, online, signedOut };

[[nodiscard]] constexpr std::string_view toString(SignalingState state) {
  switch (state) {
    case SignalingState::offline:
      return "offline";
    case SignalingState::connecting:
      return "connecting";
    case SignalingState::online:
      return "online";
    case SignalingState::signedOut:
      return "signedOut";
  }
  return "offline";
}

}  // namespace ombrel
