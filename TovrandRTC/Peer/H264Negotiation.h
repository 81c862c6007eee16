// What the answer needs from a remote offer's video section, and the H.264 level that fits
// a picture. A phone's stack only accepts an answer on one of the payload types it offered, and
// refuses a level below what the stream needs (3.1 stops 1080p).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gst/sdp/sdp.h>

namespace ombrel::H264Negotiation {

// Why an offer's video cannot carry the screen.
enum class OfferProblem { noH264, noPacketizationModeOne };

[[nodiscard]] const char* toString(OfferProblem problem);

struct OfferSummary {
  bool hasVideo = false;
  // The offer's best H.264 payload type for us: constrained baseline with packetization mode 1,
  // else any other profile with mode 1 (every profile's decoder takes constrained baseline). A
  // frame of the screen is far larger than a packet, so mode 0 (one NAL unit per packet) is no
  // use.
  std::optional<int> payloadType;
  // The profile the answer keeps for that payload type (profile_idc and constraint flags, four
  // hex digits): an answer may change the level of an offered format but not its profile.
  std::string profile = "42e0";
  std::optional<OfferProblem> problem;
  // The header extensions the offer's video section lets us send: URI to id, as its extmap lines
  // give them (not those it only sends itself).
  std::map<std::string, int> headerExtensions;
};

[[nodiscard]] OfferSummary summarize(const GstSDPMessage& offer);
// The same for an offer still in text.
[[nodiscard]] OfferSummary summarize(std::string_view sdp);

// The profile-level-id of `profile` (constrained baseline unless given) at the smallest level
// whose frame size and macroblock rate hold width × height at frameRate (never below 3.1).
[[nodiscard]] std::string profileLevelId(std::int64_t width, std::int64_t height,
                                         std::int64_t frameRate, std::string_view profile = "42e0");

// The answer as the phone needs it: the H.264 format line of `payloadType` carries
// `profileLevelId` (webrtcbin copies the offer's level), and the screen track is announced as
// stream "screen", track "screen".
void finishAnswer(GstSDPMessage& answer, int payloadType, std::string_view profileLevelId);

}  // namespace ombrel::H264Negotiation
