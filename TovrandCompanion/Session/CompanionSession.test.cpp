/*
 * Checks two decisions of a session against tables: which ICE servers it may use, and which data
 * channel an input goes on. Both are static methods, so no session, queue or peer has to be built.
 * The server lists form a parameterised suite, where each list runs as a test of its own; the
 * inputs are looped over inside a single test.
 */
#include "TovrandCompanion/Session/CompanionSession.h"

#include <gtest/gtest.h>

namespace ombrel::companion {
namespace {

IceServer server(std::vector<std::string> urls) {
  return IceServer{std::move(urls), std::nullopt, std::nullopt};
}

struct IceCase {
  const char* name;
  std::vector<IceServer> servers;
  std::vector<IceServer> loopbackOnly;
};
// GoogleTest finds this by argument-dependent lookup and prints a case by its name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const IceCase& c, std::ostream* os) {
  *os << c.name;
}

class IceServersForASession : public ::testing::TestWithParam<IceCase> {};

TEST_P(IceServersForASession, StayOnThisMachineWhenLoopbackOnly) {
  EXPECT_EQ(CompanionSession::usableIceServers(GetParam().servers, true), GetParam().loopbackOnly);
  // Without the restriction the list must come back unchanged, order included.
  EXPECT_EQ(CompanionSession::usableIceServers(GetParam().servers, false), GetParam().servers);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, IceServersForASession,
    ::testing::Values(IceCase{"TheFallbackIsDropped", IceServer::fallback(), {}},
                      IceCase{"LoopbackServersStay",
                              {server({"stun:127.0.0.1:3478"}),
                               server({"turn:[::1]:3478?transport=udp", "turns:127.0.0.1:5349"})},
                              {server({"stun:127.0.0.1:3478"}),
                               server({"turn:[::1]:3478?transport=udp", "turns:127.0.0.1:5349"})}},
                      IceCase{"OneOutsideURLDropsTheServer",
                              {server({"turn:127.0.0.1:3478", "turn:turn.example.org:3478"}),
                               server({"stun:127.0.0.1:3478"})},
                              {server({"stun:127.0.0.1:3478"})}},
                      IceCase{"NamesAreNotLoopbackAddresses",
                              {server({"stun:localhost.example:3478"}), server({})},
                              {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CompanionSessionChannels, OnlyMovesGoOnThePointerChannel) {
  const std::pair<RemoteInput, bool> cases[] = {
      {RemoteInput::MoveTo{0.5, 0.5}, true},
      {RemoteInput::MoveBy{3, -2}, true},
      {RemoteInput::Button{MouseButton::left, true}, false},
      {RemoteInput::Click{MouseButton::right, 2}, false},
      {RemoteInput::Scroll{0, 40}, false},
      {RemoteInput::Text{"é"}, false},
      {RemoteInput::SetFrameRate{60}, false},
      {RemoteInput::ReleaseAll{}, false},
  };
  for (const auto& [input, pointer] : cases) {
    // The input's JSON names the failing row, which the loop would otherwise hide.
    EXPECT_EQ(CompanionSession::goesOnPointer(input), pointer) << JsonCoding::dump(input.toJson());
  }
}

}  // namespace
}  // namespace ombrel::companion
