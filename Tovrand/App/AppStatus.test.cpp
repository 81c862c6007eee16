/*
 * Checks the user-facing texts and the attention rule against tables of inputs and expected
 * results. Each test walks its table in one loop and attaches values from the row to a failure,
 * since the failing line is the same for the whole table. The title table also pins the order of
 * the rules, so a rule moved up or down shows as a wrong text.
 */
#include "Tovrand/App/AppStatus.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

TEST(AppStatus, ErrorTextComparesCodesExactlyAndFallsBackToTheStatusAndCode) {
  struct Case {
    APIError error;
    const char* text;
  };
  // The code is compared whole, with its case and spaces: "key_mismatch " keeps its trailing
  // space, matches no known code and lands in the fallback, which prints 409 and the code as it
  // came.
  const Case cases[] = {
      {APIError::server("device_owned_elsewhere", 409),
       "This Mac is registered to another account."},
      {APIError::server("key_mismatch", 409),
       "This Mac’s identity changed. Remove it from your account, then sign in again."},
      {APIError::server("not_found", 404), "Sign-in isn’t available on this server."},
      {APIError::server("internal", 500), "Server error (500 internal)."},
      // Near misses of the known codes are just server errors.
      {APIError::server("Not_Found", 404), "Server error (404 Not_Found)."},
      {APIError::server("key_mismatch ", 409), "Server error (409 key_mismatch )."},
      {APIError::server("http_502", 502), "Server error (502 http_502)."},
      {APIError::transport("connection refused"),
       "Can’t reach Ombrel. Check your internet connection."},
      {APIError::unauthorized(), "Please sign in again."},
      // Tokens the keychain refused: the error's own description.
      {APIError::notStored(KeychainError{KeychainError::kInteractionNotAllowed}),
       "KeychainError(status: -25308)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.error));
    // errorText returns a std::string, so this compares characters and not pointers.
    EXPECT_EQ(AppStatus::errorText(c.error), c.text);
  }
}

TEST(AppStatus, StatusTitleTakesTheFirstMatchingLine) {
  using S = SignalingState;
  struct Case {
    std::optional<std::string> peer;
    std::optional<PeerState> peerState;
    AppPhase phase;
    S signaling;
    bool paused;
    const char* title;
  };
  const auto ready = AppPhase::ready;
  const auto out = AppPhase::signedOut;
  // The first three rows without a peer set two rules against each other: signed out by phase
  // beats online, signed out by signaling beats paused, and paused beats online.
  const Case cases[] = {
      // A session wins over everything, even a paused or signed-out model.
      {"Ana’s iPhone", PeerState::connecting, out, S::signedOut, true,
       "Connecting to Ana’s iPhone…"},
      {"Ana’s iPhone", PeerState::connected, ready, S::online, false, "Connected: Ana’s iPhone"},
      {"Ana’s iPhone", PeerState::disconnected, ready, S::online, false, "Connected: Ana’s iPhone"},
      {"Ana’s iPhone", std::nullopt, ready, S::online, false, "Connected: Ana’s iPhone"},
      {std::nullopt, std::nullopt, out, S::online, false, "Signed out"},
      {std::nullopt, std::nullopt, ready, S::signedOut, true, "Signed out"},
      {std::nullopt, std::nullopt, ready, S::online, true, "Offline (paused)"},
      {std::nullopt, std::nullopt, ready, S::offline, false, "Offline"},
      {std::nullopt, std::nullopt, ready, S::connecting, false, "Connecting…"},
      {std::nullopt, std::nullopt, ready, S::online, false, "Online"},
  };
  for (const auto& c : cases) {
    // The braces fill Inputs by position, so this list has to follow the order of its fields.
    auto title = AppStatus::statusTitle({c.peer, c.peerState, c.phase, c.signaling, c.paused});
    EXPECT_EQ(title, c.title) << toString(c.signaling) << " paused " << c.paused;
  }
}

TEST(AppStatus, NeedsAttentionWhenSignedOutOrAPermissionIsMissing) {
  struct Case {
    AppPhase phase;
    bool screen;
    bool input;
    bool attention;
  };
  // The signed-out row has both permissions, so only the phase can make it true. The one row
  // expecting false is ready with both granted.
  const Case cases[] = {
      {AppPhase::signedOut, true, true, true}, {AppPhase::ready, true, true, false},
      {AppPhase::ready, false, true, true},    {AppPhase::ready, true, false, true},
      {AppPhase::ready, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppStatus::needsAttention(c.phase, c.screen, c.input), c.attention)
        << c.screen << c.input;
  }
}

}  // namespace
}  // namespace ombrel
