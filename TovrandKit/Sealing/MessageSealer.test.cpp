/*
 * Drives MessageSealer end to end: one device seals, another opens, and the test checks either the
 * recovered message or the exact SealError. A parameterized suite runs the shared JSON vectors,
 * each through a receiver of its own. The fixture instead ties a phone sealer and a mac sealer to
 * one adjustable clock, so a test can age a message between sealing and opening. Shapes the sealer
 * would not write are made by signing handmade text with the phone's key. The mac sealer keeps its
 * replay cache for the whole test, so repeated opens need distinct bodies or must expect a replay.
 */
#include "TovrandKit/Sealing/MessageSealer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TovrandKit/Sealing/SealedBody.h"
#include "TovrandKit/Sealing/SealingTesting.h"
#include "TovrandKit/Sealing/SignedBody.h"

namespace ombrel {
namespace {

using testing::atMillis;
using testing::cryptoVectors;
using testing::MapLookup;
using testing::vectorIdentity;

const Json& sealing() {
  return cryptoVectors()["sealing"];
}

// A case gives its envelope either as text, passed on byte for byte so that odd or malformed input
// survives, or as JSON, which is dumped here. The text wins when both are present.
Bytes envelopeOf(const Json& c) {
  if (c.contains("envelopeText")) return toBytes(c["envelopeText"].get<std::string>());
  return JsonCoding::dumpBytes(c["envelope"]);
}

// The parameter is an index into the vector cases, so each case runs and is reported as a test of
// its own.
class SealingVector : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SealingVector, OpensWithTheExpectedOutcome) {
  const auto& c = sealing()["cases"][GetParam()];
  SCOPED_TRACE(c["name"].get<std::string>());
  // The vectors must have been made for the mac identity used below; otherwise the outcomes would
  // tell nothing about the sealer's checks.
  ASSERT_EQ(sealing()["receiver"], cryptoVectors()["mac"]["id"]);
  auto now = atMillis(c["nowMs"].get<std::int64_t>());
  // A receiver built for this one case has seen no bodies yet, and its clock stands still at the
  // case's own time.
  MessageSealer receiver(vectorIdentity("mac"), [now] { return now; });
  MapLookup peers;
  peers.add(sealing()["sender"].get<std::string>(),
            sealing()["senderPublicKey"].get<std::string>());

  auto opened = receiver.open(envelopeOf(c), sealing()["sender"].get<std::string>(), peers);
  auto expected = c["expect"].get<std::string>();
  if (expected == "ok") {
    ASSERT_TRUE(opened) << toString(opened.error());
    // A success case may leave out the message, and then only the opening itself is checked.
    if (c.contains("message")) {
      EXPECT_EQ(*opened, *PeerMessage::fromJson(c["message"]));
    }
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(toString(opened.error()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, SealingVector,
                         ::testing::Range<std::size_t>(0, sealing()["cases"].size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names
                           // and wants them unique. Spelling out the signs keeps apart cases that
                           // differ in nothing else: "ts +1" gives "tsPlus1" and "ts -1" gives
                           // "tsMinus1".
                           std::string name;
                           for (char ch :
                                sealing()["cases"][info.param]["name"].get<std::string>()) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                             if (ch == '+') name += "Plus";
                             if (ch == '-') name += "Minus";
                           }
                           return name;
                         });

// Two devices that share one clock, with traffic in one direction: the phone seals and the mac
// opens.
class MessageSealerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The phone (A) seals for the mac (B); each knows the other from pairing.
    macPeers_.add(phone_.id(), phone_.publicKeyBase64());
  }

  Bytes sealFromPhone(const PeerMessage& message, std::string_view to) {
    auto sealed = phoneSealer_.seal(message, to);
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  // A body signed by the phone as-is, for shapes our sealer would never write.
  Bytes signedByPhone(std::string_view bodyText) {
    auto body = toBytes(bodyText);
    return JsonCoding::dumpBytes(SignedBody{body, *phone_.sign(body)}.toJson());
  }
  // Presents the envelope with the phone named as its sender and paired. Tests that vary the
  // sender's key or the paired list call open directly instead.
  std::expected<PeerMessage, SealError> openAtMac(std::span<const std::uint8_t> envelope) {
    return macSealer_.open(envelope, phone_.id(), macPeers_);
  }

  // Atomic because the concurrency test opens on several threads, each of which may read the
  // clock.
  std::atomic<std::int64_t> nowMs_{1'765'843'200'123};
  MessageSealer::Clock clock_ = [this] { return atMillis(nowMs_.load()); };
  DeviceIdentity phone_ = vectorIdentity("phone");
  DeviceIdentity mac_ = vectorIdentity("mac");
  // The sealers are built from clock_, phone_ and mac_, and members are initialized in declaration
  // order, so they must stay below those three.
  MessageSealer phoneSealer_{phone_, clock_};
  MessageSealer macSealer_{mac_, clock_};
  // The mac's list is the only one needed, since the phone never opens anything here and seal
  // takes no list.
  MapLookup macPeers_;
  const PeerMessage request_ = PeerMessage::ConnectRequest{"S-1", SessionMode::screen};
};

TEST_F(MessageSealerTest, SealedByOneDeviceOpensAtTheOther) {
  // The offer text holds CRLF, a slash, a backslash and a quote, which must come back unchanged
  // through JSON escaping and base64. The contents differ, so no case is a replay of another
  // although the clock stands still.
  const PeerMessage cases[] = {
      request_,
      PeerMessage::IceCandidate{
          "S-2", IceCandidateInfo{"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::nullopt, 0}},
      PeerMessage::SdpOffer{"S-3", "v=0\r\na=x:/\\\"\r\n"},
  };
  for (const auto& message : cases) {
    auto opened = openAtMac(sealFromPhone(message, mac_.id()));
    ASSERT_TRUE(opened) << toString(opened.error());
    EXPECT_EQ(*opened, message);
  }
}

TEST_F(MessageSealerTest, SealedFormIsAnAddressedTimeStampedSignedBody) {
  nowMs_ = 1'765'843'200'123;
  auto envelope = SignedBody::fromJson(*JsonCoding::parse(sealFromPhone(request_, mac_.id())));
  ASSERT_TRUE(envelope);
  // A raw P-256 signature is two 32-byte numbers side by side, so its length is fixed, unlike the
  // DER form.
  EXPECT_EQ(envelope->sig.size(), 64u);
  auto body = SealedBody::fromJson(*JsonCoding::parse(envelope->body));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (SealedBody{phone_.id(), mac_.id(), 1'765'843'200'123, request_}));
}

TEST_F(MessageSealerTest, TimeStampIsTruncatedTowardZero) {
  // 1,765,843,200,123,999 µs must give ...123 ms, where rounding would give ...124. Before 1970,
  // -1,500 µs must give -1 ms, where flooring would give -2.
  for (auto [at, ts] :
       {std::pair{std::chrono::microseconds(1'765'843'200'123'999), 1'765'843'200'123LL},
        std::pair{std::chrono::microseconds(-1'500), -1LL}}) {
    MessageSealer sealer(phone_, [at] { return WallClock::time_point(at); });
    auto envelope = SignedBody::fromJson(*JsonCoding::parse(*sealer.seal(request_, "x")));
    EXPECT_EQ(SealedBody::fromJson(*JsonCoding::parse(envelope->body))->ts, ts);
  }
}

// The clock does not move between the opens, so the second one is still fresh and only the replay
// cache can refuse it.
TEST_F(MessageSealerTest, TheSameBytesTwiceAreAReplay) {
  auto envelope = sealFromPhone(request_, mac_.id());
  ASSERT_TRUE(openAtMac(envelope));
  EXPECT_EQ(openAtMac(envelope).error(), SealError::replayed);
  // Copies of the sealer share the cache.
  MessageSealer copy = macSealer_;
  EXPECT_EQ(copy.open(envelope, phone_.id(), macPeers_).error(), SealError::replayed);
}

TEST_F(MessageSealerTest, ARewrittenOuterEnvelopeOfTheSameBodyIsStillAReplay) {
  auto envelope = sealFromPhone(request_, mac_.id());
  ASSERT_TRUE(openAtMac(envelope));
  auto json = *JsonCoding::parse(envelope);
  // New member order, extra spaces and an unknown member change the outer text but not the decoded
  // body or signature. The cache is keyed by the digest of the body, so none of this makes the
  // message new.
  std::string reordered = R"({ "sig" : ")" + json["sig"].get<std::string>() +
                          R"(", "extra": 1, "body" : ")" + json["body"].get<std::string>() + "\"}";
  // Escaped slashes in the base64 text decode to the same bytes.
  std::string escaped;
  for (char ch : reordered) {
    if (ch == '/') escaped += '\\';
    escaped += ch;
  }
  EXPECT_EQ(openAtMac(toBytes(escaped)).error(), SealError::replayed);
}

TEST_F(MessageSealerTest, FreshnessBoundIsInclusiveBothWays) {
  struct Case {
    std::int64_t offsetMs;
    bool fresh;
  };
  // A positive offset is a message that has aged; a negative one comes from a sender whose clock
  // runs ahead. At 300,000 ms either way it still opens, and one millisecond more makes it stale.
  for (auto [offset, fresh] : {Case{300'000, true}, Case{-300'000, true}, Case{300'001, false},
                               Case{-300'001, false}, Case{0, true}}) {
    SCOPED_TRACE(offset);
    nowMs_ = 1'765'843'200'123;
    // A body of its own per case, or the cache would call the second one a replay.
    auto envelope = sealFromPhone(
        PeerMessage::ConnectRequest{std::to_string(offset), SessionMode::screen}, mac_.id());
    // The body already carries the earlier time, so this moves only the receiver's view of now.
    nowMs_ = 1'765'843'200'123 + offset;
    auto opened = openAtMac(envelope);
    if (fresh) {
      EXPECT_TRUE(opened);
    } else {
      EXPECT_EQ(opened.error(), SealError::stale);
    }
  }
}

TEST_F(MessageSealerTest, ExtremeTimeStampsAreStaleNotOverflows) {
  // The two ends of the 64-bit range, and zero. A plain now - ts would overflow for the lowest
  // value, since it adds 2^63 to a positive time, yet the answer must still be stale. The bodies
  // are handmade because seal stamps its own clock.
  for (const char* ts : {"9223372036854775807", "-9223372036854775808", "0"}) {
    auto envelope = signedByPhone(
        std::string(R"({"from":")") + phone_.id() + R"(","to":")" + mac_.id() + R"(","ts":)" + ts +
        R"(,"message":{"connectRequest":{"sessionId":"S","mode":"screen"}}})");
    EXPECT_EQ(openAtMac(envelope).error(), SealError::stale) << ts;
  }
}

TEST_F(MessageSealerTest, RejectionsLeaveNoTraceInTheReplayCache) {
  auto elsewhere = sealFromPhone(request_, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(openAtMac(elsewhere).error(), SealError::wrongRecipient);
  EXPECT_EQ(openAtMac(elsewhere).error(), SealError::wrongRecipient);
  auto stale = sealFromPhone(request_, mac_.id());
  nowMs_ += 400'000;
  EXPECT_EQ(openAtMac(stale).error(), SealError::stale);
  nowMs_ -= 400'000;
  // The very bytes refused as stale open once the clock is back. Had the refusal been recorded,
  // this would be a replay.
  EXPECT_TRUE(openAtMac(stale));
  // Four opens, one accepted, one entry.
  EXPECT_EQ(macSealer_.seen().size(), 1u);
}

TEST_F(MessageSealerTest, UnpairedSenderIsUnknownEvenWithAGoodSignature) {
  // With no paired entry there is no key to verify with, so the sender is reported as unknown
  // although the signature is good.
  MapLookup nobody;
  EXPECT_EQ(macSealer_.open(sealFromPhone(request_, mac_.id()), phone_.id(), nobody).error(),
            SealError::unknownSender);
  // The relay names a paired sender, but the body was signed by someone else's key.
  MapLookup wrongKey;
  wrongKey.add(phone_.id(), mac_.publicKeyBase64());
  EXPECT_EQ(macSealer_.open(sealFromPhone(request_, mac_.id()), phone_.id(), wrongKey).error(),
            SealError::badSignature);
}

// Both names in the body are wrong and the signature itself is valid. The expected error shows
// that the sender is compared before the recipient, and that a mismatch there counts as a bad
// signature.
TEST_F(MessageSealerTest, BodyNamingAnotherSenderIsABadSignatureNotAWrongRecipient) {
  // Signed by the phone, claims to come from elsewhere and goes elsewhere too.
  auto envelope =
      signedByPhone(R"({"from":"someone-else","to":"not-me","ts":1765843200123,)"
                    R"("message":{"connectRequest":{"sessionId":"S","mode":"screen"}}})");
  EXPECT_EQ(openAtMac(envelope).error(), SealError::badSignature);
}

TEST_F(MessageSealerTest, MalformedAndBadSignatureCases) {
  // One good envelope is the base for the helpers below; each edits a copy, so a case differs from
  // it in a single member.
  auto good = *JsonCoding::parse(sealFromPhone(request_, mac_.id()));
  auto with = [&](std::string_view key, Json value) {
    Json copy = good;
    copy[std::string(key)] = std::move(value);
    return JsonCoding::dumpBytes(copy);
  };
  auto without = [&](std::string_view key) {
    Json copy = good;
    copy.erase(std::string(key));
    return JsonCoding::dumpBytes(copy);
  };
  struct Case {
    const char* name;
    Bytes envelope;
    SealError error;
  };
  // Deliberately left without the closing brace, so that each case can append its own members and
  // close the object.
  const std::string signedFields =
      std::string(R"({"from":")") + phone_.id() + R"(","to":")" + mac_.id() + "\"";
  // An envelope that does not decode is malformed, while a signature that decodes but has the
  // wrong length or does not match is a bad signature. The changed body lacks "to", "ts" and
  // "message", yet badSignature is expected, so the signature is checked before the body is
  // parsed. The last cases are properly signed in order to reach that parsing.
  const Case cases[] = {
      {"not JSON", toBytes("not json"), SealError::malformed},
      {"JSON array", toBytes("[]"), SealError::malformed},
      {"no sig", without("sig"), SealError::malformed},
      {"no body", without("body"), SealError::malformed},
      {"sig not base64", with("sig", "***"), SealError::malformed},
      {"body not a string", with("body", 5), SealError::malformed},
      {"sig of 63 bytes", with("sig", Base64::encode(Bytes(63, 1))), SealError::badSignature},
      {"sig in DER", with("sig", Base64::encode(Bytes(70, 0x30))), SealError::badSignature},
      {"body changed after signing", with("body", Base64::encode(toBytes(R"({"from":"x"})"))),
       SealError::badSignature},
      {"signed body not JSON", signedByPhone("{"), SealError::malformed},
      {"signed body without ts",
       signedByPhone(signedFields +
                     R"(,"message":{"connectRequest":{"sessionId":"S","mode":"screen"}}})"),
       SealError::malformed},
      {"signed body with fractional ts",
       signedByPhone(
           signedFields +
           R"(,"ts":1765843200123.5,"message":{"connectRequest":{"sessionId":"S","mode":"screen"}}})"),
       SealError::malformed},
      {"signed body with an unknown message",
       signedByPhone(signedFields + R"(,"ts":1765843200123,"message":{"hello":{}}})"),
       SealError::malformed},
  };
  for (const auto& c : cases) {
    auto opened = openAtMac(c.envelope);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

// The peer is found, so the answer is not unknownSender; a key that cannot be decoded counts as
// one that verifies nothing. Repeating it shows that the result does not depend on first use.
TEST_F(MessageSealerTest, AStoredKeyThatIsNotBase64FailsEveryMessage) {
  MapLookup broken;
  broken.add(phone_.id(), "not base64!");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(macSealer_.open(sealFromPhone(request_, mac_.id()), phone_.id(), broken).error(),
              SealError::badSignature);
  }
}

// Looking up and recording a digest happen under one lock in SeenMessages, so of eight threads one
// finds it new and seven find it present. Were these two steps apart, several threads could be
// accepted.
TEST_F(MessageSealerTest, ConcurrentOpensOfOneBodyAcceptItOnce) {
  auto envelope = sealFromPhone(request_, mac_.id());
  std::atomic<int> accepted{0};
  std::atomic<int> replayed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto opened = openAtMac(envelope);
      if (opened) ++accepted;
      if (!opened && opened.error() == SealError::replayed) ++replayed;
    });
  }
  // The counts are final, and the captured references no longer in use, only after all threads
  // have joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(replayed, 7);
}

// The vectors compare their "expect" text with these strings, so renaming one breaks the matching
// cases.
TEST(SealError, TextIsTheCaseName) {
  EXPECT_EQ(toString(SealError::malformed), "malformed");
  EXPECT_EQ(toString(SealError::unknownSender), "unknownSender");
  EXPECT_EQ(toString(SealError::badSignature), "badSignature");
  EXPECT_EQ(toString(SealError::wrongRecipient), "wrongRecipient");
  EXPECT_EQ(toString(SealError::stale), "stale");
  EXPECT_EQ(toString(SealError::replayed), "replayed");
}

}  // namespace
}  // namespace ombrel
