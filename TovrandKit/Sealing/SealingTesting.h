// Test support for sealing: the vector devices and a one-entry paired list.
#pragma once

#include <map>
#include <string>

#include "TovrandKit/Identity/CryptoVectorsTesting.h"
#include "TovrandKit/Identity/DeviceIdentity.h"
#include "TovrandKit/Identity/SoftwareSigningKey.h"
#include "TovrandKit/Stores/PeerLookup.h"

namespace ombrel::testing {

// Builds a device from its vector entry: the hex private scalar becomes a software key, joined
// with the id stored beside it. Repeated calls for one device give the same id and key, so tests
// can rely on matching vectors.
inline DeviceIdentity vectorIdentity(const char* device) {
  const auto& v = cryptoVectors()[device];
  auto key =
      SoftwareSigningKey::fromRawRepresentation(fromHex(v["privateScalarHex"].get<std::string>()));
  return DeviceIdentity(v["id"].get<std::string>(),
                        std::make_shared<SoftwareSigningKey>(std::move(*key)));
}

class MapLookup : public PeerLookup {
 public:
  // Adding an id again replaces its entry. Name and kind are fixed fillers; only the id and the
  // key vary.
  MapLookup& add(const std::string& id, const std::string& publicKey) {
    peers_[id] = PairedPeer{id, "peer", DeviceKind::phone, publicKey, {}};
    return *this;
  }
  // The map is keyed by std::string without a transparent comparator, so the view is copied into a
  // string for the lookup.
  std::optional<PairedPeer> peer(std::string_view id) const override {
    auto it = peers_.find(std::string(id));
    if (it == peers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, PairedPeer> peers_;
};

inline WallClock::time_point atMillis(std::int64_t ms) {
  return WallClock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace ombrel::testing
