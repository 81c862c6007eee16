/*
 * Plays both sides of a pairing in memory to check what the phone sends and how it reads replies.
 * A Pairing holds a host identity, a phone identity and a link that matches the host. The request
 * test decodes the phone's payload as a host would, while the table test feeds readResult frames
 * that differ from a good approval in one respect or another. No relay or stored key is involved.
 */
#include "TovrandCompanion/Pairing/PhonePairing.h"

#include <gtest/gtest.h>

#include <functional>

#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Pairing/PairingProof.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::companion {
namespace {

// Throws instead of using an ASSERT because it returns a value and also runs in member
// initializers, where GoogleTest's fatal assertions cannot be used.
DeviceIdentity newIdentity() {
  auto identity = DeviceIdentity::makeEphemeral();
  if (!identity) throw std::runtime_error("no identity");
  return *identity;
}

// A host, the link it showed, and this phone.
struct Pairing {
  DeviceIdentity mac = newIdentity();
  DeviceIdentity phoneIdentity = newIdentity();
  // Built from phoneIdentity, so it must stay declared after it: members are initialized in
  // declaration order.
  DeviceInfo phone = phoneIdentity.deviceInfo("Ada’s Phone", DeviceKind::phone);
  PairingLink link;
  Pairing() {
    link.macId = mac.id();
    // Ties the link to the host's real key, which is what lets an answer signed by mac verify and
    // one signed by another key fail.
    link.fingerprint = Fingerprint::of(mac.publicKeyData());
    link.secret.fill(7);
    link.macName = "Studio Mac";
  }
  // Signer and remote are parameters so that a case can sign with the wrong key or for the wrong
  // phone while the rest of the answer stays well formed.
  Bytes answer(const DeviceIdentity& signer, const DeviceInfo& remote, bool approved) const {
    auto result = PairingProof::makeResult(signer, remote, approved);
    if (!result) throw std::runtime_error("no result");
    return JsonCoding::dumpBytes(result->toJson());
  }
};

TEST(PhonePairing, TheRequestCarriesAProofTheHostAccepts) {
  Pairing p;
  auto json = JsonCoding::parse(PhonePairing::request(p.link, p.phone));
  ASSERT_TRUE(json);
  auto request = PairRequest::fromJson(*json);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->macId, p.link.macId);
  EXPECT_EQ(request->remote, p.phone);
  // The proof is checked against the link's secret, the host's id and the phone's info, the same
  // three inputs that request used to make it.
  EXPECT_TRUE(PairingProof::isValidProof(request->proof, p.link.secret, p.link.macId, p.phone));
}

struct ResultCase {
  const char* name;
  // The frame as it arrives: sender, type and payload.
  std::function<std::tuple<std::string, std::string, Bytes>(const Pairing&)> frame;
  // Empty means readResult must return nothing at all, which differs from an unverified answer:
  // the first is someone else's frame, the second a bad reply to this link.
  std::optional<PhonePairing::Answer> answer;
};
void PrintTo(const ResultCase& c, std::ostream* os) {
  *os << c.name;
}

class PhonePairingResults : public ::testing::TestWithParam<ResultCase> {};

TEST_P(PhonePairingResults, AreReadAsTheHostMeantThemOrNotAtAll) {
  Pairing p;
  // Taken once and used for both the call and the expected peer, since two clock readings could
  // differ and break the equality.
  const auto now = WallClock::now();
  auto [from, type, payload] = GetParam().frame(p);
  auto outcome = PhonePairing::readResult(p.link, p.phone, from, type, payload, now);
  if (!GetParam().answer) {
    EXPECT_FALSE(outcome);
    return;
  }
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->answer, *GetParam().answer);
  // An approved outcome must carry the full peer, with its name from the link and its key from the
  // answer. The other outcomes must carry no host.
  if (outcome->answer == PhonePairing::Answer::approved) {
    ASSERT_TRUE(outcome->host);
    EXPECT_EQ(*outcome->host, (PairedPeer{p.mac.id(), "Studio Mac", DeviceKind::mac,
                                          p.mac.publicKeyBase64(), now}));
  } else {
    EXPECT_FALSE(outcome->host);
  }
}

using Answer = PhonePairing::Answer;
using Frame = std::tuple<std::string, std::string, Bytes>;

INSTANTIATE_TEST_SUITE_P(
    Answers, PhonePairingResults,
    ::testing::Values(
        ResultCase{"Approved",
                   [](const Pairing& p) {
                     return Frame{p.mac.id(), "pair_result", p.answer(p.mac, p.phone, true)};
                   },
                   Answer::approved},
        ResultCase{"Denied",
                   [](const Pairing& p) {
                     return Frame{p.mac.id(), "pair_result", p.answer(p.mac, p.phone, false)};
                   },
                   Answer::denied},
        // Someone who relays the frame in the host's name cannot sign with the host's key.
        ResultCase{"ApprovedByAnotherKey",
                   [](const Pairing& p) {
                     auto key = SoftwareSigningKey::generate();
                     // Has the host's id but a fresh key, so the sender check passes and the
                     // signature has to decide.
                     auto impostor = DeviceIdentity(
                         p.mac.id(), std::make_shared<SoftwareSigningKey>(std::move(*key)));
                     return Frame{p.mac.id(), "pair_result", p.answer(impostor, p.phone, true)};
                   },
                   Answer::unverified},
        ResultCase{"ApprovedForAnotherPhone",
                   [](const Pairing& p) {
                     auto other = newIdentity().deviceInfo("Other", DeviceKind::phone);
                     // Signed by the right host but for another device, so it shows that an
                     // approval cannot be reused for this phone.
                     return Frame{p.mac.id(), "pair_result", p.answer(p.mac, other, true)};
                   },
                   Answer::unverified},
        ResultCase{"NotAResult",
                   [](const Pairing& p) {
                     // Valid JSON that claims approval but has none of the signed content, so it
                     // reads as unverified.
                     return Frame{p.mac.id(), "pair_result", toBytes("{\"approved\":true}")};
                   },
                   Answer::unverified},
        ResultCase{"FromAnotherDevice",
                   [](const Pairing& p) {
                     return Frame{"someone-else", "pair_result", p.answer(p.mac, p.phone, true)};
                   },
                   std::nullopt},
        ResultCase{"OfAnotherType",
                   [](const Pairing& p) {
                     // The payload is a good approval; the frame type alone makes readResult pass
                     // it over.
                     return Frame{p.mac.id(), "connect_accepted", p.answer(p.mac, p.phone, true)};
                   },
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrel::companion
