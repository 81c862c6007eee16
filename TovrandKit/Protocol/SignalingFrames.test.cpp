#include "TovrandKit/Protocol/IncomingFrame.h"
#include "TovrandKit/Protocol/OutgoingEnvelope.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

Decoded<IncomingFrame> decodeText(std::string_view text) {
  return IncomingFrame::decode(toBytes(text));
}

Json payloadOf(const IncomingFrame& frame) {
  return *JsonCoding::parse(frame.as<IncomingFrame::Message>()->payload, {.allowBareValue = true});
}

TEST(IncomingFrame, DecodingTable) {
  using F = IncomingFrame;
  struct Case {
    const char* json;
    std::optional<IncomingFrame> expected;
  };
  const Case cases[] = {
      {R"({"type":"presence_snapshot","online":[]})", F::PresenceSnapshot{}},
      {R"({"type":"presence_snapshot","online":["a","b"]})", F::PresenceSnapshot{{"a", "b"}}},
      {R"({"type":"presence_snapshot"})", std::nullopt},
      {R"({"type":"presence_snapshot","online":["a",1]})", std::nullopt},
      {R"({"type":"presence_snapshot","online":"a"})", std::nullopt},
      {R"({"type":"presence","deviceId":"D","online":false})", F::Presence{"D", false}},
      {R"({"type":"presence","deviceId":"D"})", std::nullopt},
      {R"({"type":"presence","deviceId":"D","online":"false"})", std::nullopt},
      {R"({"type":"error","code":"peer_offline"})", F::Error{"peer_offline"}},
      {R"({"type":"error"})", std::nullopt},
      {R"({"type":"ping"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"from":"P"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"("presence")", std::nullopt},
      {R"({"from":"P","type":"x"})", F::Message{"P", "x", toBytes("null")}},
      {R"({"from":7,"type":"error","code":"bad_frame"})", F::Error{"bad_frame"}},
      {R"({"from":null,"type":"presence","deviceId":"D","online":true})", F::Presence{"D", true}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeText(c.json);
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.json;
    if (decoded) {
      EXPECT_EQ(*decoded, *c.expected) << c.json;
    }
  }
}

TEST(IncomingFrame, RelayedMessageCarriesItsPayloadValueWhateverTheType) {
  auto frame = decodeText(
      R"({"from":"P","type":"connect_request","payload":{"body":"Ym9keQ==","sig":"c2ln"}})");
  ASSERT_TRUE(frame);
  const auto* message = frame->as<IncomingFrame::Message>();
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->from, "P");
  EXPECT_EQ(message->type, "connect_request");
  EXPECT_EQ(payloadOf(*frame), (Json{{"body", "Ym9keQ=="}, {"sig", "c2ln"}}));

  auto bare = decodeText(R"({"from":"P","type":"pair_request","payload":"abc"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(payloadOf(*bare), Json("abc"));
}

TEST(OutgoingEnvelope, NestsThePayloadAsJsonAndRefusesOneThatIsNot) {
  struct Case {
    const char* payload;
    std::optional<Json> nested;
  };
  const Case cases[] = {
      {R"({"body":"b","sig":"s"})", Json{{"body", "b"}, {"sig", "s"}}},
      {R"("abc")", Json("abc")},
      {"12", Json(12)},
      {"null", Json(nullptr)},
      {"{", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    OutgoingEnvelope envelope{"D", "sdp_answer", toBytes(c.payload)};
    auto encoded = envelope.encode();
    ASSERT_EQ(encoded.has_value(), c.nested.has_value()) << c.payload;
    if (!encoded) continue;
    auto frame = JsonCoding::parse(*encoded);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Json{{"to", "D"}, {"type", "sdp_answer"}, {"payload", *c.nested}}));
  }
}

TEST(IncomingFrame, WhatTheServiceWritesDecodesBackToTheSameFrame) {
  using F = IncomingFrame;
  const IncomingFrame frames[] = {F::Message{"P", "sdp_offer", toBytes(R"({"body":"b"})")},
                                  F::PresenceSnapshot{{"a"}}, F::Presence{"a", true},
                                  F::Error{"too_large"}};
  for (const auto& frame : frames) {
    EXPECT_EQ(IncomingFrame::fromJson(frame.toJson()), frame);
  }
}

}  // namespace
}  // namespace ombrel
