/*
 * Checks the host's decision rule as a table of single calls, then sweeps the message kinds it
 * should disregard. Each call passes its whole input, so the cases need no setup and do not depend
 * on order. The table varies one thing at a time around session S1 owned by peer P: the session
 * id, the sender, the connecting flag or the permissions.
 */
#include "TovrandKit/Host/HostPolicy.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

using M = PeerMessage;
using D = HostDecision;

TEST(HostPolicy, DecisionTable) {
  const std::optional<HostSessionState> none;
  // The two states differ only in the connecting flag, which matters for a repeated request alone:
  // the same S1 request from P is answered again in the first and ignored in the second.
  const HostSessionState connectingS1{"S1", "P", true};
  const HostSessionState connectedS1{"S1", "P", false};
  struct Case {
    const char* what;
    PeerMessage message;
    const char* sender;
    std::optional<HostSessionState> state;
    bool permissions;
    HostDecision expected;
  };
  // Rows of note: a new id is accepted from Q even while P is connected, because a new session
  // replaces the running one; "s1" counts as new beside "S1", because ids are compared exactly;
  // and an offer is delivered without permissions, which are checked only when a session is
  // requested.
  const Case cases[] = {
      {"new request, no session", M::ConnectRequest{"S1"}, "P", none, true, D::Accept{}},
      {"new request, no permissions", M::ConnectRequest{"S1"}, "P", none, false,
       D::Deny{DenyReason::permissionsMissing}},
      {"repeat while connecting", M::ConnectRequest{"S1"}, "P", connectingS1, true,
       D::AnswerAgain{}},
      {"repeat while connecting, permissions gone", M::ConnectRequest{"S1"}, "P", connectingS1,
       false, D::AnswerAgain{}},
      {"repeat after connecting", M::ConnectRequest{"S1"}, "P", connectedS1, true, D::Ignore{}},
      {"same id from another device", M::ConnectRequest{"S1"}, "Q", connectingS1, true,
       D::Ignore{}},
      {"new id from another device", M::ConnectRequest{"S2"}, "Q", connectedS1, true, D::Accept{}},
      {"new id from the same device", M::ConnectRequest{"S2"}, "P", connectingS1, true,
       D::Accept{}},
      {"new id, no permissions", M::ConnectRequest{"S2"}, "Q", connectedS1, false,
       D::Deny{DenyReason::permissionsMissing}},
      {"session id differs only in case", M::ConnectRequest{"s1"}, "P", connectingS1, true,
       D::Accept{}},
      {"offer for the session", M::SdpOffer{"S1", "v=0"}, "P", connectingS1, true, D::Deliver{}},
      {"offer without permissions", M::SdpOffer{"S1", "v=0"}, "P", connectingS1, false,
       D::Deliver{}},
      {"offer from another device", M::SdpOffer{"S1", "v=0"}, "Q", connectingS1, true, D::Ignore{}},
      {"offer for another session", M::SdpOffer{"S2", "v=0"}, "P", connectingS1, true, D::Ignore{}},
      {"offer, no session", M::SdpOffer{"S1", "v=0"}, "P", none, true, D::Ignore{}},
      {"candidate for the session", M::IceCandidate{"S1", {"c", "0", 0}}, "P", connectedS1, true,
       D::Deliver{}},
      {"candidate, no session", M::IceCandidate{"S1", {"c", "0", 0}}, "P", none, true, D::Ignore{}},
      {"candidate from another device", M::IceCandidate{"S1", {"c", "0", 0}}, "Q", connectedS1,
       true, D::Ignore{}},
      {"end of the session", M::SessionEnd{"S1", EndReason::userEnded}, "P", connectedS1, false,
       D::EndSession{}},
      {"end from another device", M::SessionEnd{"S1", EndReason::userEnded}, "Q", connectedS1, true,
       D::Ignore{}},
      {"end of another session", M::SessionEnd{"S2", EndReason::userEnded}, "P", connectedS1, true,
       D::Ignore{}},
      {"end, no session", M::SessionEnd{"S1", EndReason::userEnded}, "P", none, true, D::Ignore{}},
  };
  for (const auto& c : cases) {
    // The decision is computed again for the failure text; decide() has no side effects, so the
    // second call gives the same answer.
    EXPECT_EQ(HostPolicy::decide(c.message, c.sender, c.state, c.permissions), c.expected)
        << c.what << ": got "
        << HostPolicy::decide(c.message, c.sender, c.state, c.permissions).name();
  }
}

// These kinds reach the final return of decide(). Sender and session id match the running session
// on purpose, so the result comes from the message kind and not from a mismatch.
TEST(HostPolicy, MessagesOnlyAPhoneReceivesAreIgnoredInEveryState) {
  const PeerMessage messages[] = {M::ConnectAccepted{"S1", false},
                                  M::ConnectDenied{"S1", DenyReason::busy},
                                  M::SdpAnswer{"S1", "v=0"}};
  const std::optional<HostSessionState> states[] = {std::nullopt, HostSessionState{"S1", "P", true},
                                                    HostSessionState{"S1", "P", false}};
  // Three messages, three states and two permission values make 18 combinations, and the wire type
  // printed on failure tells which message was involved.
  for (const auto& message : messages) {
    for (const auto& state : states) {
      for (bool permissions : {true, false}) {
        EXPECT_EQ(HostPolicy::decide(message, "P", state, permissions), D::Ignore{})
            << message.wireType();
      }
    }
  }
}

}  // namespace
}  // namespace ombrel
