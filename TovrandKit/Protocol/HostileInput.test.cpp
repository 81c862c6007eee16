// Every decoder reads what an untrusted relay or phone sends: each hostile document must come
// back as a typed failure, never a crash, an escaping exception or a wrong value.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Protocol/IncomingFrame.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Protocol/PeerMessage.h"

namespace ombrel {
namespace {

// Gives types that decode from parsed JSON the same bytes-to-bool shape as the others. The &&
// stops at a parse failure, so fromJson sees only documents that parsed.
template <typename T>
std::function<bool(const Bytes&)> viaJson() {
  return [](const Bytes& bytes) {
    auto json = JsonCoding::parse(bytes);
    return json && T::fromJson(*json).has_value();
  };
}

TEST(HostileInput, EveryDecoderFailsCleanly) {
  const std::pair<const char*, std::function<bool(const Bytes&)>> decoders[] = {
      {"peer-message", [](const Bytes& b) { return PeerMessage::decode(b).has_value(); }},
      {"frame", [](const Bytes& b) { return IncomingFrame::decode(b).has_value(); }},
      {"remote-input",
       [](const Bytes& b) { return ChannelCoding::decodeRemoteInput(b).has_value(); }},
      {"host-event", [](const Bytes& b) { return ChannelCoding::decodeHostEvent(b).has_value(); }},
      {"pair-request", viaJson<PairRequest>()},
      {"pair-result", viaJson<PairResult>()},
      {"device-info", viaJson<DeviceInfo>()},
      {"account-device", viaJson<AccountDevice>()},
  };
  // Used below inside well-formed JSON. The remote-input decoder accepts short text in that same
  // shape, so there it is the size that must cause the refusal.
  const std::string huge(20 * 1024 * 1024, 'x');
  // Deep nesting is tried both unclosed and closed, since the closed form is balanced and only its
  // depth is unusual. The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 forbids.
  // The nul document passes its length, 7, because a string built from the literal alone would end
  // at the nul.
  const std::pair<const char*, std::string> documents[] = {
      {"100000 [", std::string(100000, '[')},
      {"100000 [ closed", std::string(100000, '[') + std::string(100000, ']')},
      {"20 MB string", R"({"text":{"_0":")" + huge + R"("}})"},
      {"20 MB frame", R"({"from":"P","type":"x","payload":")" + huge + R"("})"},
      {"invalid utf-8", "{\"text\":{\"_0\":\"\xed\xa0\x80\"}}"},
      {"lone surrogate escape", R"({"text":{"_0":"\ud800"}})"},
      {"1e400 for an integer", R"({"key":{"code":1e400,"down":true}})"},
      {"-0 for an integer", R"({"selectDisplay":{"_0":-0}})"},
      {"truncated", R"({"connectRequest":{"sessionId":"A1","mo)"},
      {"nul byte", std::string("{\"a\":\0}", 7)},
      {"wrong root", "42"},
      {"empty", ""},
  };
  // Each document goes to each decoder, so one written with a certain type in mind also serves as
  // a wrong shape for the rest.
  for (const auto& [docName, document] : documents) {
    const Bytes bytes = toBytes(document);
    for (const auto& [decoderName, decode] : decoders) {
      // Starts as true so that a decoder that throws before assigning also fails the second
      // expectation.
      bool decoded = true;
      EXPECT_NO_THROW(decoded = decode(bytes)) << decoderName << " / " << docName;
      EXPECT_FALSE(decoded) << decoderName << " / " << docName;
    }
  }
}

}  // namespace
}  // namespace ombrel
