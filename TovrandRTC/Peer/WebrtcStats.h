// Readers of what webrtcbin reports about a running connection: the sent stream's counters for
// the bitrate controller and whether the selected path runs through a relay. Pure readers of a
// statistics report (or of the ICE agent's own selection); they run on whichever thread answers
// the statistics request and keep nothing.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

#include "TovrandRTC/Peer/BitrateController.h"

namespace ombrel::WebrtcStats {

// The counters of the stream sent on `ssrc`: its "outbound-rtp" entry and, once the receiver has
// reported, its "remote-inbound-rtp" entry. Nothing without the outbound entry.
[[nodiscard]] std::optional<SenderStats> senderStats(const GstStructure* report,
                                                     std::uint32_t ssrc);

// Whether the selected candidate pair's local candidate is a relay; nothing when the report
// names no selected pair (a receive-only session has no transport statistics at all).
[[nodiscard]] std::optional<bool> relayed(const GstStructure* report);

// The same from the ICE agent's selected pair, reached through the bundled transport that the
// data channels ride on.
[[nodiscard]] std::optional<bool> relayedByAgent(GstElement* webrtc);

}  // namespace ombrel::WebrtcStats
