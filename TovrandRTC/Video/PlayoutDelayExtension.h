// The playout-delay RTP header extension that WebRTC receivers read: bounds, in 10 ms units, on
// how long the receiver may hold a frame before showing it. The screen video sends 0 and 0, so a
// browser shows each frame as soon as it is decoded rather than smoothing it in its jitter
// buffer. A GstRTPHeaderExtension the payloader writes into every packet; the element type is
// registered once per process (PeerFactory does it), with no plugin file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "TovrandRTC/Gst/GstRef.h"

typedef struct _GstRTPHeaderExtension GstRTPHeaderExtension;  // NOLINT: GStreamer's own

namespace ombrel::PlayoutDelayExtension {

inline constexpr const char* kUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr const char* kFactoryName = "ombrelrtphdrextplayoutdelay";

// The delay bounds in 10 ms units, 12 bits each.
struct Delay {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  bool operator==(const Delay&) const = default;
};

inline constexpr std::size_t kSize = 3;

[[nodiscard]] std::array<std::uint8_t, kSize> encode(Delay delay);
[[nodiscard]] std::optional<Delay> decode(std::span<const std::uint8_t> data);

// The one-byte header form is the one every receiver reads: ids 1 to 14.
[[nodiscard]] constexpr bool fitsOneByteHeader(int id) {
  return id >= 1 && id <= 14;
}

// Makes the element type known to GStreamer (and so to gst_rtp_header_extension_create_from_uri).
// Idempotent; call after gst_init.
void registerElement();

// A new extension that writes min = max = 0 under `id`, ready for a payloader's "add-extension".
[[nodiscard]] gst::GstRef<GstRTPHeaderExtension> create(int id);

}  // namespace ombrel::PlayoutDelayExtension
