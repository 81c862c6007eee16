#include "TovrandRTC/Peer/WebrtcStats.h"

#include <gst/webrtc/webrtc.h>

#include <string_view>
#include <vector>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel::WebrtcStats {

namespace {

std::vector<const GstStructure*> statsOf(const GstStructure* report) {
  std::vector<const GstStructure*> stats;
  if (!report) return stats;
  const int fields = gst_structure_n_fields(report);
  for (int i = 0; i < fields; ++i) {
    const GValue* value = gst_structure_get_value(report, gst_structure_nth_field_name(report, i));
    if (value && GST_VALUE_HOLDS_STRUCTURE(value)) stats.push_back(gst_value_get_structure(value));
  }
  return stats;
}

}  // namespace

std::optional<SenderStats> senderStats(const GstStructure* report, std::uint32_t ssrc) {
  std::optional<SenderStats> out;
  std::optional<ReceiverReport> received;
  for (const auto* stat : statsOf(report)) {
    GstWebRTCStatsType type{};
    guint statSsrc = 0;
    if (!gst_structure_get(stat, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
        !gst_structure_get_uint(stat, "ssrc", &statSsrc) || statSsrc != ssrc) {
      continue;
    }
    if (type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      SenderStats stats;
      guint64 packets = 0;
      guint nacks = 0;
      if (gst_structure_get_uint64(stat, "packets-sent", &packets)) stats.packetsSent = packets;
      if (gst_structure_get_uint(stat, "nack-count", &nacks)) stats.nackCount = nacks;
      guint plis = 0, firs = 0;
      gst_structure_get_uint(stat, "pli-count", &plis);
      gst_structure_get_uint(stat, "fir-count", &firs);
      stats.keyFrameRequests = std::uint64_t{plis} + firs;
      out = stats;
    } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      ReceiverReport r;
      gst_structure_get_double(stat, "fraction-lost", &r.fractionLost);
      gst_structure_get_double(stat, "jitter", &r.jitterSeconds);
      double rtt = 0;
      if (gst_structure_get_double(stat, "round-trip-time", &rtt)) r.roundTripSeconds = rtt;
      const GstStructure* source = nullptr;
      if (const GValue* v = gst_structure_get_value(stat, "gst-rtpsource-stats");
          v && GST_VALUE_HOLDS_STRUCTURE(v)) {
        source = gst_value_get_structure(v);
      }
      guint highest = 0;
      if (source && gst_structure_get_uint(source, "rb-exthighestseq", &highest)) {
        r.highestSequence = highest;
      }
      received = r;
    }
  }
  if (out) out->report = received;
  return out;
}

// On a webrtcbin 1.22 statistics report. Its candidate pairs carry neither
// "nominated" nor "state" and its candidate statistics carry swapped types, so the selected pair
// comes from the transport's "selected-candidate-pair-id" and the local candidate from the
// pair's "local-candidate-id", each looked up by its "id" value. A receive-only session has no
// transport statistics at all: nothing is found then.
std::optional<bool> relayed(const GstStructure* report) {
  if (!report) return std::nullopt;
  const auto stats = statsOf(report);
  auto findById = [&stats](const gchar* id) -> const GstStructure* {
    if (!id) return nullptr;
    for (const auto* stat : stats) {
      const gchar* own = gst_structure_get_string(stat, "id");
      if (own && std::string_view(own) == id) return stat;
    }
    return nullptr;
  };
  for (const auto* stat : stats) {
    const GstStructure* pair =
        findById(gst_structure_get_string(stat, "selected-candidate-pair-id"));
    if (!pair) continue;
    const GstStructure* local = findById(gst_structure_get_string(pair, "local-candidate-id"));
    if (!local) continue;
    const gchar* type = gst_structure_get_string(local, "candidate-type");
    return type && std::string_view(type) == "relay";
  }
  return std::nullopt;
}

std::optional<bool> relayedByAgent(GstElement* webrtc) {
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  auto sctpRef = gst::GstRef<GstWebRTCSCTPTransport>::adopt(sctp);
  if (!sctpRef) return std::nullopt;
  GstWebRTCDTLSTransport* dtls = nullptr;
  g_object_get(sctpRef.get(), "transport", &dtls, nullptr);
  auto dtlsRef = gst::GstRef<GstWebRTCDTLSTransport>::adopt(dtls);
  if (!dtlsRef) return std::nullopt;
  GstWebRTCICETransport* transport = nullptr;
  g_object_get(dtlsRef.get(), "transport", &transport, nullptr);
  auto transportRef = gst::GstRef<GstWebRTCICETransport>::adopt(transport);
  if (!transportRef ||
      !g_object_class_find_property(G_OBJECT_GET_CLASS(transportRef.get()), "stream")) {
    return std::nullopt;
  }
  GstWebRTCICEStream* stream = nullptr;
  g_object_get(transportRef.get(), "stream", &stream, nullptr);
  auto streamRef = gst::GstRef<GstWebRTCICEStream>::adopt(stream);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  auto iceRef = gst::GstRef<GstWebRTCICE>::adopt(ice);
  if (!streamRef || !iceRef) return std::nullopt;
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  if (!gst_webrtc_ice_get_selected_pair(iceRef.get(), streamRef.get(), &local, &remote)) {
    return std::nullopt;
  }
  bool relayed = local && local->type && std::string_view(local->type) == "relay";
  if (local) gst_webrtc_ice_candidate_stats_free(local);
  if (remote) gst_webrtc_ice_candidate_stats_free(remote);
  return relayed;
}

}  // namespace ombrel::WebrtcStats
