// A sealed envelope as the relay hands it over, opened by the mac of tests/fixtures/crypto.json
// with its phone as the one paired device, at the vectors' time. An input starting with "B" is a
// body that the phone signs first, so the checks after the signature are reached too.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "TovrandKit/Sealing/SignedBody.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;

namespace {

// From tests/fixtures/crypto.json.
constexpr const char* kMacId = "3f6a1c9e-2b7d-4e21-9a44-0c5d7e8f9a10";
constexpr const char* kMacScalarHex =
    "1f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a79881f2e3d4c5b6a7988";
constexpr const char* kPhoneId = "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kPhoneScalarHex =
    "6b1d0c3e8f7a29c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c";
constexpr const char* kPhonePublicKey =
    "BIRLMq9oYV+mVOTYXjIBn+doJMapzy5Dc96+qyBh5iVUUT/B4AmZ9p5YVVt6X8NuOm51j+MW2+FN23DBi9lJgfI=";
constexpr std::int64_t kNowMillis = 1765843200123;

DeviceIdentity identity(const char* id, const char* scalarHex) {
  Bytes scalar;
  for (const char* p = scalarHex; p[0] && p[1]; p += 2) {
    scalar.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  auto key = SoftwareSigningKey::fromRawRepresentation(scalar);
  OMBREL_FUZZ_CHECK(key.has_value(), "fixture key does not load");
  return DeviceIdentity(id, std::make_shared<SoftwareSigningKey>(std::move(*key)));
}

class OnePeer : public PeerLookup {
 public:
  std::optional<PairedPeer> peer(std::string_view id) const override {
    if (id != kPhoneId) return std::nullopt;
    return PairedPeer{kPhoneId, "phone", DeviceKind::phone, kPhonePublicKey, {}};
  }
};

WallClock::time_point now() {
  return WallClock::time_point(std::chrono::milliseconds(kNowMillis));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DeviceIdentity mac = identity(kMacId, kMacScalarHex);
  static const DeviceIdentity phone = identity(kPhoneId, kPhoneScalarHex);
  static const OnePeer peers;

  Bytes envelope(data, data + size);
  if (size > 0 && data[0] == 'B') {
    Bytes body(data + 1, data + size);
    auto sig = phone.sign(body);
    OMBREL_FUZZ_CHECK(sig.has_value(), "fixture key does not sign");
    envelope = JsonCoding::dumpBytes(SignedBody{std::move(body), std::move(*sig)}.toJson());
  }

  const MessageSealer receiver(mac, now);
  auto opened = receiver.open(envelope, kPhoneId, peers);
  if (!opened) return 0;
  auto again = receiver.open(envelope, kPhoneId, peers);
  OMBREL_FUZZ_CHECK(!again && again.error() == SealError::replayed, "an envelope opened twice");

  // What opened must open again after the phone seals it anew.
  const MessageSealer sender(phone, now);
  auto resealed = sender.seal(*opened, kMacId);
  OMBREL_FUZZ_CHECK(resealed.has_value(), "an opened message does not seal");
  auto reopened = MessageSealer(mac, now).open(*resealed, kPhoneId, peers);
  OMBREL_FUZZ_CHECK(reopened && *reopened == *opened, "a resealed message opens differently");
  return 0;
}
