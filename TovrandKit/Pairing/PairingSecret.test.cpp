/*
 * Exercises the life of a pairing secret: fresh values, single use, the time window, what the
 * proof covers, and redemption from several threads. Time is passed in as kMade plus an offset, so
 * no test waits or depends on the real clock. Proofs come from proofFor, which computes them from
 * the secret's own value as a phone would.
 */
#include "TovrandKit/Pairing/PairingSecret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Pairing/PairingProof.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

const WallClock::time_point kMade = WallClock::time_point(1'765'843'200s);
const std::string kMacId = "3f6a1c9e-2b7d-4e21-9a44-0c5d7e8f9a10";
const DeviceInfo kPhone{
    "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", "Ana’s iPhone", DeviceKind::phone,
    "BIRLMq9oYV+mVOTYXjIBn+doJMapzy5Dc96+qyBh5iVUUT/B4AmZ9p5YVVt6X8NuOm51j+MW2+FN23DBi9lJgfI="};

// Passing another remote gives a proof that is correct for that device, which tests then present
// under kPhone.
Digest proofFor(const PairingSecret& secret, const DeviceInfo& remote = kPhone) {
  return PairingProof::makeProof(secret.value(), kMacId, remote);
}

TEST(PairingSecret, FreshValuesAreRandomAndExpireAfter300Seconds) {
  PairingSecret a(kMade);
  PairingSecret b(kMade);
  EXPECT_NE(a.value(), b.value());
  EXPECT_NE(a.value(), Digest{});
  EXPECT_EQ(a.createdAt(), kMade);
  EXPECT_EQ(a.expiresAt(), kMade + 300s);
}

TEST(PairingSecret, AValidProofRedeemsOnce) {
  PairingSecret secret(kMade);
  EXPECT_TRUE(secret.redeem(proofFor(secret), kMacId, kPhone, kMade + 10s));
  EXPECT_FALSE(secret.redeem(proofFor(secret), kMacId, kPhone, kMade + 11s));
}

TEST(PairingSecret, AWrongProofDoesNotSpendTheSecret) {
  PairingSecret secret(kMade);
  auto wrong = proofFor(secret);
  // One flipped bit keeps the length at 32, so the content comparison has to catch it. The last
  // line of the test then shows that three failed attempts left the secret usable.
  wrong[5] ^= 1;
  EXPECT_FALSE(secret.redeem(wrong, kMacId, kPhone, kMade));
  EXPECT_FALSE(secret.redeem(Bytes{}, kMacId, kPhone, kMade));
  EXPECT_FALSE(secret.redeem(proofFor(secret), "another-mac", kPhone, kMade));
  EXPECT_TRUE(secret.redeem(proofFor(secret), kMacId, kPhone, kMade));
}

TEST(PairingSecret, TimeWindowEdges) {
  struct Case {
    const char* name;
    WallClock::duration offset;
    bool accepted;
  };
  // The window includes its start and excludes its end: -5 s passes and -5.001 s does not, while
  // 300 s is already too late and 1 ms earlier is not.
  const Case cases[] = {
      {"at creation", 0s, true},
      {"just before expiry", 300s - 1ms, true},
      {"at expiry", 300s, false},
      {"after expiry", 301s, false},
      {"clock stepped back 5 s", -5s, true},
      {"clock stepped back 5.001 s", -5001ms, false},
  };
  for (const auto& c : cases) {
    // A new secret for each case, because an accepted proof spends it and would make the following
    // cases fail for the wrong reason.
    PairingSecret secret(kMade);
    EXPECT_EQ(secret.redeem(proofFor(secret), kMacId, kPhone, kMade + c.offset), c.accepted)
        << c.name;
  }
}

TEST(PairingSecret, AProofOverAnyOtherKeyTextIsRejected) {
  PairingSecret secret(kMade);
  DeviceInfo unpadded = kPhone;
  // Relies on the key text of kPhone ending in "=".
  unpadded.publicKey.pop_back();  // the same key bytes, written without "="
  EXPECT_FALSE(secret.redeem(proofFor(secret, unpadded), kMacId, kPhone, kMade));
  DeviceInfo otherId = kPhone;
  otherId.id.back() = 'e';
  EXPECT_FALSE(secret.redeem(proofFor(secret, otherId), kMacId, kPhone, kMade));
  // Name and kind are not covered.
  DeviceInfo renamed = kPhone;
  // The proof message is built from id and publicKey, so a proof made under another name and kind
  // is the same 32 bytes.
  renamed.name = "Other";
  renamed.kind = DeviceKind::tablet;
  EXPECT_TRUE(secret.redeem(proofFor(secret, renamed), kMacId, kPhone, kMade));
}

// All eight threads present the same valid proof. If the used check and its update were not under
// one lock, two of them could both find the secret unspent.
TEST(PairingSecret, ConcurrentValidProofsRedeemOnlyOnce) {
  PairingSecret secret(kMade);
  auto proof = proofFor(secret);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (secret.redeem(proof, kMacId, kPhone, kMade + 1s)) ++accepted;
    });
  }
  // Joining first makes the count final before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace ombrel
