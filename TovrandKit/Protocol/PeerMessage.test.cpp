#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

Decoded<PeerMessage> decodeText(std::string_view text) {
  return PeerMessage::decode(toBytes(text));
}

TEST(PeerMessage, DecodingTable) {
  using M = PeerMessage;
  struct Case {
    const char* json;
    std::optional<PeerMessage> expected;
  };
  const Case cases[] = {
      {R"({"connectRequest":{"sessionId":"A1","mode":"screen"}})", M::ConnectRequest{"A1"}},
      {R"({"connectRequest":{"sessionId":"A1","mode":"window"}})", std::nullopt},
      {R"({"connectRequest":{"sessionId":"A1"}})", std::nullopt},
      {R"({"connectAccepted":{"sessionId":"A1","locked":true}})", M::ConnectAccepted{"A1", true}},
      {R"({"connectAccepted":{"sessionId":"A1","locked":1}})", std::nullopt},
      {R"({"connectDenied":{"sessionId":"A1","reason":"busy"}})",
       M::ConnectDenied{"A1", DenyReason::busy}},
      {R"({"connectDenied":{"sessionId":"A1","reason":"Busy"}})", std::nullopt},
      {R"({"sdpOffer":{"sessionId":"A1","sdp":"v=0"},"other":{}})", M::SdpOffer{"A1", "v=0"}},
      {R"({"sdpOffer":{"sessionId":"A1","sdp":"v=0"},"sdpAnswer":{"sessionId":"A1","sdp":"v=0"}})",
       std::nullopt},
      {R"({"sdpAnswer":{"sdp":"v=0","sessionId":"A1"}})", M::SdpAnswer{"A1", "v=0"}},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMid":"0","sdpMLineIndex":0}}})",
       M::IceCandidate{"A1", {"c", "0", 0}}},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":2}}})",
       M::IceCandidate{"A1", {"c", std::nullopt, 2}}},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMid":null,"sdpMLineIndex":-1}}})",
       M::IceCandidate{"A1", {"c", std::nullopt, -1}}},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":4294967296}}})",
       std::nullopt},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":0.5}}})",
       std::nullopt},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMid":0,"sdpMLineIndex":0}}})",
       std::nullopt},
      {R"({"iceCandidate":{"sessionId":"A1","candidate":"c"}})", std::nullopt},
      {R"({"sessionEnd":{"sessionId":"A1","reason":"hostQuit"}})",
       M::SessionEnd{"A1", EndReason::hostQuit}},
      {R"({"sessionEnd":{"sessionId":"A1","reason":"quit"}})", std::nullopt},
      {R"({"sessionEnd":{"sessionId":7,"reason":"error"}})", std::nullopt},
      {R"({"sessionEnd":null})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decodeText(c.json);
    ASSERT_EQ(decoded.has_value(), c.expected.has_value())
        << c.json << (decoded ? "" : " → " + decoded.error().reason);
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected) << c.json;
    }
  }
}

TEST(PeerMessage, EveryCaseRoundTripsAndCarriesItsWireType) {
  using M = PeerMessage;
  const std::pair<PeerMessage, std::string_view> cases[] = {
      {M::ConnectRequest{"S"}, "connect_request"},
      {M::ConnectAccepted{"S", true}, "connect_accepted"},
      {M::ConnectDenied{"S", DenyReason::permissionsMissing}, "connect_denied"},
      {M::SdpOffer{"S", "v=0\r\n"}, "sdp_offer"},
      {M::SdpAnswer{"S", "v=0\r\n"}, "sdp_answer"},
      {M::IceCandidate{"S", {"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0}},
       "ice_candidate"},
      {M::SessionEnd{"S", EndReason::userEnded}, "session_end"},
  };
  for (const auto& [message, wireType] : cases) {
    EXPECT_EQ(message.wireType(), wireType);
    EXPECT_EQ(message.sessionId(), "S");
    EXPECT_EQ(PeerMessage::decode(message.encode()), message) << wireType;
  }
}

TEST(PeerMessage, WritesSessionIdFirstAndLeavesAnAbsentSdpMidOut) {
  PeerMessage request = PeerMessage::ConnectRequest{"A1"};
  EXPECT_EQ(toString(request.encode()), R"({"connectRequest":{"sessionId":"A1","mode":"screen"}})");
  PeerMessage candidate = PeerMessage::IceCandidate{"A1", {"c", std::nullopt, 0}};
  EXPECT_EQ(toString(candidate.encode()),
            R"({"iceCandidate":{"sessionId":"A1","candidate":{"sdp":"c","sdpMLineIndex":0}}})");
}

TEST(PairMessages, DecodingTableAndRoundTrip) {
  const std::string proof = Base64::encode(Bytes(32, 7));
  const std::string remote = R"({"id":"P","name":"Phone","kind":"phone","publicKey":"k"})";
  struct Case {
    std::string json;
    bool ok;
  };
  const Case requests[] = {
      {R"({"macId":"M","remote":)" + remote + R"(,"proof":")" + proof + R"("})", true},
      {R"({"macId":"M","remote":)" + remote + R"(,"proof":"not base64!"})", false},
      {R"({"macId":"M","remote":)" + remote + R"(,"proof":"AAA"})", false},
      {R"({"macId":"M","proof":")" + proof + R"("})", false},
      {R"({"macId":"M","remote":{"id":"P"},"proof":")" + proof + R"("})", false},
  };
  for (const auto& c : requests) {
    auto request = PairRequest::fromJson(*JsonCoding::parse(std::string_view(c.json)));
    ASSERT_EQ(request.has_value(), c.ok) << c.json;
    if (request) {
      EXPECT_EQ(request->proof, Bytes(32, 7));
      EXPECT_EQ(PairRequest::fromJson(request->toJson()), *request);
    }
  }
  PairResult result{"M", "P", true, "BPub==", Bytes(64, 1)};
  EXPECT_EQ(PairResult::fromJson(result.toJson()), result);
  auto missing = result.toJson();
  missing.erase("approved");
  EXPECT_FALSE(PairResult::fromJson(missing));
}

}  // namespace
}  // namespace ombrel
