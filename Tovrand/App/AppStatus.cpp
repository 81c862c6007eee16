/*
 * Maps error kinds and state values to the text the user reads. Each function tests its cases in a
 * fixed order and returns at the first match, so reordering the tests can change the result.
 */
#include "Tovrand/App/AppStatus.h"

namespace ombrel::AppStatus {

std::string errorText(const APIError& error) {
  if (const auto* server = error.as<APIError::Server>()) {
    if (server->code == "device_owned_elsewhere")
      return "This Mac is registered to another account.";
    if (server->code == "key_mismatch") {
      return "This Mac’s identity changed. Remove it from your account, then sign in again.";
    }
    if (server->code == "not_found") return "Sign-in isn’t available on this server.";
    return "Server error (" + std::to_string(server->status) + " " + server->code + ").";
  }
  if (error.as<APIError::Transport>()) return "Can’t reach Ombrel. Check your internet connection.";
  // Any other error reads as its own description.
  if (const auto* notStored = error.as<APIError::NotStored>()) return notStored->error.text();
  // Reached by the kinds not tested above, an unauthorized error among them.
  return "Please sign in again.";
}

std::string statusTitle(const Inputs& inputs) {
  if (inputs.connectedPeerName) {
    // An empty peerState never equals connecting, so it reads as connected, as does every state
    // but connecting.
    if (inputs.peerState == PeerState::connecting) {
      return "Connecting to " + *inputs.connectedPeerName + "…";
    }
    return "Connected: " + *inputs.connectedPeerName;
  }
  if (inputs.phase != AppPhase::ready || inputs.signalingState == SignalingState::signedOut) {
    return "Signed out";
  }
  // Tested before the switch, so a paused model whose signaling state is still online gives
  // "Offline (paused)".
  if (inputs.paused) return "Offline (paused)";
  switch (inputs.signalingState) {
    case SignalingState::connecting:
      return "Connecting…";
    case SignalingState::online:
      return "Online";
    case SignalingState::offline:
    case SignalingState::signedOut:
      break;
  }
  return "Offline";
}

bool needsAttention(AppPhase phase, bool screenRecordingGranted, bool accessibilityGranted) {
  if (phase != AppPhase::ready) return true;
  if (!screenRecordingGranted) return true;
  return !accessibilityGranted;
}

}  // namespace ombrel::AppStatus
