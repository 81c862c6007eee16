// Sealing throughput on one core and the cost of the replay cache when it holds 10 000 entries.
//   build/bench/security/SecurityBench
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "TovrandKit/Sealing/SeenMessages.h"

namespace ombrel {
namespace {

using namespace std::chrono_literals;

// Each sealer's clock returns this fixed instant, so however long a run takes, message times never
// drift.
const WallClock::time_point kNow = WallClock::time_point(1'765'843'200s);

class OnePeer final : public PeerLookup {
 public:
  explicit OnePeer(const DeviceIdentity& identity)
      : peer_{identity.id(), "bench", DeviceKind::phone, identity.publicKeyBase64(), kNow} {}
  // Knows a single device: any id other than the stored one gives nullopt, so Open has to ask for
  // phone.id(), the identity that peers was built from.
  std::optional<PairedPeer> peer(std::string_view id) const override {
    if (id != peer_.deviceId) return std::nullopt;
    return peer_;
  }

 private:
  PairedPeer peer_;
};

PeerMessage candidate(std::size_t i) {
  return PeerMessage::IceCandidate{
      "session-" + std::to_string(i),
      IceCandidateInfo{"candidate:842163049 1 udp 1677729535 127.0.0.1 50930 typ srflx raddr "
                       "0.0.0.0 rport 0 generation 0 ufrag sXP5 network-cost 999",
                       "0", 0}};
}

// The identity, sealer and message are made before the loop, so key creation stays out of the
// measured time and each iteration seals the same message to the same recipient id.
void Seal(benchmark::State& state) {
  auto phone = *DeviceIdentity::makeEphemeral();
  MessageSealer sealer(phone, [] { return kNow; });
  auto message = candidate(0);
  for (auto _ : state) {
    auto sealed = sealer.seal(message, "3f6a1c9e-2b7d-4e21-9a44-0c5d7e8f9a10");
    benchmark::DoNotOptimize(sealed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Seal);

void Open(benchmark::State& state) {
  auto phone = *DeviceIdentity::makeEphemeral();
  auto mac = *DeviceIdentity::makeEphemeral();
  MessageSealer sender(phone, [] { return kNow; });
  OnePeer peers(phone);
  // Every open must be a first sight, so each pass over the pool gets a fresh receiver.
  std::vector<Bytes> pool;
  // Sealed before timing starts, and addressed to mac.id() because the receiver is built on that
  // identity. The index gives each message its own session id.
  for (std::size_t i = 0; i < 2048; ++i) pool.push_back(*sender.seal(candidate(i), mac.id()));
  auto receiver = std::make_unique<MessageSealer>(mac, [] { return kNow; });
  std::size_t next = 0;
  for (auto _ : state) {
    // After 2048 opens the next envelope would be one this receiver has already seen. A new
    // receiver starts with no memory of them, and the pause keeps its construction out of the
    // result.
    if (next == pool.size()) {
      state.PauseTiming();
      receiver = std::make_unique<MessageSealer>(mac, [] { return kNow; });
      next = 0;
      state.ResumeTiming();
    }
    auto opened = receiver->open(pool[next++], phone.id(), peers);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Open);

// Distinct n give distinct digests: n fills the first eight bytes in host order, the last byte is
// fixed and the rest stay zero.
Digest numbered(std::uint64_t n) {
  Digest d{};
  std::memcpy(d.data(), &n, sizeof n);
  d[31] = 0x5a;
  return d;
}

// New messages arriving every 60 ms keep the cache at 600 s / 60 ms = 10 000 entries: each call
// inserts one and prunes the one that just aged out.
void MarkSeenNewWith10000Entries(benchmark::State& state) {
  constexpr std::uint64_t kEntries = 10'000;
  constexpr auto kSpacing = 60ms;
  SeenMessages seen;
  // Entry 0 lands 600 s before kNow and entry 9999 lands 60 ms before it, so the first timed call,
  // with n = 10 000, falls exactly on kNow.
  auto start = kNow - kEntries * kSpacing;
  std::uint64_t n = 0;
  for (; n < kEntries; ++n) (void)seen.markSeen(numbered(n), start + n * kSpacing);
  for (auto _ : state) {
    // n carries on from the fill, so the digest is new on each call and the time moves on by 60
    // ms.
    benchmark::DoNotOptimize(seen.markSeen(numbered(n), start + n * kSpacing));
    ++n;
  }
  state.counters["entries"] = static_cast<double>(seen.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MarkSeenNewWith10000Entries);

void MarkSeenReplayWith10000Entries(benchmark::State& state) {
  SeenMessages seen;
  // All entries share one time, and the timed calls use it too, so nothing ages out while replays
  // are measured.
  for (std::uint64_t n = 0; n < 10'000; ++n) (void)seen.markSeen(numbered(n), kNow);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The modulo keeps each lookup on a digest already inserted: n = 10 000 wraps round to digest
    // 0.
    benchmark::DoNotOptimize(seen.markSeen(numbered(n % 10'000), kNow));
    ++n;
  }
  state.counters["entries"] = static_cast<double>(seen.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MarkSeenReplayWith10000Entries);

}  // namespace
}  // namespace ombrel
