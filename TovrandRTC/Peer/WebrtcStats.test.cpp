// The statistics readers on reports shaped as webrtcbin 1.22 writes them: one structure per
// entry, under a field of its own, each with its "type" and "id".
#include "TovrandRTC/Peer/WebrtcStats.h"

#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel {
namespace {

constexpr std::uint32_t kSsrc = 1234;

gst::StructurePtr outbound(std::uint32_t ssrc) {
  return gst::StructurePtr(gst_structure_new(
      "outbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_OUTBOUND_RTP, "id",
      G_TYPE_STRING, "outbound", "ssrc", G_TYPE_UINT, ssrc, "packets-sent", G_TYPE_UINT64,
      guint64{300}, "nack-count", G_TYPE_UINT, 4U, "pli-count", G_TYPE_UINT, 1U, "fir-count",
      G_TYPE_UINT, 2U, nullptr));
}

gst::StructurePtr remoteInbound(std::uint32_t ssrc) {
  gst::StructurePtr source(gst_structure_new("application/x-rtp-source-stats", "rb-exthighestseq",
                                             G_TYPE_UINT, 4321U, nullptr));
  return gst::StructurePtr(gst_structure_new(
      "remote-inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE, GST_WEBRTC_STATS_REMOTE_INBOUND_RTP,
      "id", G_TYPE_STRING, "remote", "ssrc", G_TYPE_UINT, ssrc, "fraction-lost", G_TYPE_DOUBLE,
      0.25, "jitter", G_TYPE_DOUBLE, 0.002, "round-trip-time", G_TYPE_DOUBLE, 0.04,
      "gst-rtpsource-stats", GST_TYPE_STRUCTURE, source.get(), nullptr));
}

gst::StructurePtr entry(const char* type, const char* id,
                        std::vector<std::pair<const char*, const char*>> fields) {
  gst::StructurePtr stat(gst_structure_new(type, "id", G_TYPE_STRING, id, nullptr));
  for (const auto& [name, value] : fields) {
    gst_structure_set(stat.get(), name, G_TYPE_STRING, value, nullptr);
  }
  return stat;
}

// `entries` under fields of their own, beside a field that is not an entry.
gst::StructurePtr report(const std::vector<gst::StructurePtr>& entries) {
  gst::StructurePtr out(gst_structure_new("application/x-webrtc-stats", "note", G_TYPE_STRING,
                                          "not an entry", nullptr));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    gst_structure_set(out.get(), ("entry" + std::to_string(i)).c_str(), GST_TYPE_STRUCTURE,
                      entries[i].get(), nullptr);
  }
  return out;
}

std::vector<gst::StructurePtr> entries(gst::StructurePtr a, gst::StructurePtr b = {}) {
  std::vector<gst::StructurePtr> out;
  out.push_back(std::move(a));
  if (b) out.push_back(std::move(b));
  return out;
}

TEST(WebrtcStats, ReadsTheSentStreamsCountersAndItsReceiverReport) {
  gst_init(nullptr, nullptr);
  const SenderStats counters{300, 4, std::nullopt, 3};
  SenderStats reported = counters;
  reported.report = ReceiverReport{4321, 0.25, 0.002, 0.04};
  struct Case {
    const char* name;
    std::vector<gst::StructurePtr> entries;
    std::optional<SenderStats> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"the outbound entry alone", entries(outbound(kSsrc)), counters});
  cases.push_back(
      {"with the receiver's report", entries(outbound(kSsrc), remoteInbound(kSsrc)), reported});
  cases.push_back({"another stream's report is not ours",
                   entries(outbound(kSsrc), remoteInbound(kSsrc + 1)), counters});
  cases.push_back({"another stream", entries(outbound(kSsrc + 1)), std::nullopt});
  cases.push_back(
      {"a report without our outbound entry", entries(remoteInbound(kSsrc)), std::nullopt});
  for (const auto& c : cases) {
    EXPECT_EQ(WebrtcStats::senderStats(report(c.entries).get(), kSsrc), c.expected) << c.name;
  }
  EXPECT_EQ(WebrtcStats::senderStats(nullptr, kSsrc), std::nullopt);
}

TEST(WebrtcStats, FindsTheRelayThroughTheSelectedPairsLocalCandidate) {
  gst_init(nullptr, nullptr);
  struct Case {
    const char* name;
    const char* pairOfTransport;
    const char* localOfPair;
    const char* localType;
    std::optional<bool> relayed;
  };
  for (const auto& c :
       {Case{"a relay candidate", "pair", "local", "relay", true},
        Case{"a host candidate", "pair", "local", "host", false},
        Case{"a pair that is not in the report", "other", "local", "relay", {}},
        Case{"a candidate that is not in the report", "pair", "other", "relay", {}}}) {
    std::vector<gst::StructurePtr> stats;
    stats.push_back(
        entry("transport", "transport", {{"selected-candidate-pair-id", c.pairOfTransport}}));
    stats.push_back(entry("candidate-pair", "pair", {{"local-candidate-id", c.localOfPair}}));
    stats.push_back(entry("local-candidate", "local", {{"candidate-type", c.localType}}));
    EXPECT_EQ(WebrtcStats::relayed(report(stats).get()), c.relayed) << c.name;
  }
  // A receive-only session's report has no transport entry at all.
  EXPECT_EQ(WebrtcStats::relayed(report(entries(outbound(kSsrc))).get()), std::nullopt);
  EXPECT_EQ(WebrtcStats::relayed(nullptr), std::nullopt);
}

}  // namespace
}  // namespace ombrel
