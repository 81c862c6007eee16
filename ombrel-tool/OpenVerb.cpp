// open --me ID --from ID --peer-key B64 [--now-ms T]: opens the envelope on standard input as
// device --me, with --from paired under that key, at time T; prints the PeerMessage or the
// SealError case name.
#include <charconv>
#include <cstdio>

#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

class OnePeer final : public PeerLookup {
 public:
  explicit OnePeer(PairedPeer peer) : peer_(std::move(peer)) {}
  std::optional<PairedPeer> peer(std::string_view deviceId) const override {
    if (deviceId != peer_.deviceId) return std::nullopt;
    return peer_;
  }

 private:
  PairedPeer peer_;
};

int open(Args args) {
  const std::string* me = option(args, "--me");
  const std::string* from = option(args, "--from");
  const std::string* peerKey = option(args, "--peer-key");
  if (!me || !from || !peerKey) return fail("open: --me, --from and --peer-key are required");
  WallClock::time_point now = WallClock::now();
  if (const std::string* text = option(args, "--now-ms")) {
    std::int64_t ms = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (error != std::errc{} || end != text->data() + text->size()) {
      return fail("open: --now-ms must be an integer");
    }
    now = WallClock::time_point(std::chrono::milliseconds(ms));
  }
  // Opening never signs: a throwaway key stands in for --me's own.
  auto key = SoftwareSigningKey::generate();
  if (!key) return fail("open: " + key.error().reason);
  MessageSealer sealer(DeviceIdentity(*me, std::make_shared<SoftwareSigningKey>(std::move(*key))),
                       [now] { return now; });
  OnePeer peers(PairedPeer{*from, *from, DeviceKind::phone, *peerKey, now});
  auto opened = sealer.open(toBytes(readStandardInput()), *from, peers);
  if (!opened) return fail(toString(opened.error()));
  std::printf("%s\n", JsonCoding::dump(opened->toJson()).c_str());
  return 0;
}

}  // namespace

OMBREL_VERB("open", "open --me ID --from ID --peer-key B64 [--now-ms T]  (envelope on stdin)",
            open);

}  // namespace ombrel::tool
