// The app model's pure rules: the user-facing text for an API error, the one-line status title
// and whether the host needs the user's attention. Everything they read is passed in.
#pragma once

#include <optional>
#include <string>

#include "TovrandKit/Cloud/APIError.h"
#include "TovrandKit/CloudSignaling/SignalingState.h"
#include "TovrandRTC/Peer/PeerSession.h"

namespace ombrel {

// Signed in or not, as the model publishes it.
enum class AppPhase { signedOut, ready };

namespace AppStatus {

struct Inputs {
  // The name of the host service's connected peer, when it has one.
  std::optional<std::string> connectedPeerName;
  std::optional<PeerState> peerState;
  AppPhase phase = AppPhase::signedOut;
  SignalingState signalingState = SignalingState::offline;
  bool paused = false;
};

[[nodiscard]] std::string errorText(const APIError& error);
[[nodiscard]] std::string statusTitle(const Inputs& inputs);
[[nodiscard]] bool needsAttention(AppPhase phase, bool screenRecordingGranted,
                                  bool accessibilityGranted);

}  // namespace AppStatus
}  // namespace ombrel
