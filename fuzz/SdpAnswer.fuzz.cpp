// The remote offer's SDP as the answer path reads it, parsed once: the offer summary picks the
// payload type, and the answer is finished in place with our level and the screen track.
// Finishing is idempotent.
#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "TovrandRTC/Peer/H264Negotiation.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;

namespace {

std::string textOf(const GstSDPMessage* message) {
  gchar* text = gst_sdp_message_as_text(message);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  gst_sdp_message_parse_buffer(data, static_cast<guint>(size), message);
  auto offer = H264Negotiation::summarize(*message);
  OMBREL_FUZZ_CHECK(!offer.payloadType || offer.hasVideo, "a payload type without video");
  OMBREL_FUZZ_CHECK(!offer.payloadType || (*offer.payloadType >= 0 && *offer.payloadType <= 127),
                    "payload type out of range");
  for (const auto& [uri, id] : offer.headerExtensions) {
    OMBREL_FUZZ_CHECK(id >= 1 && id <= 255, "a header extension id out of range");
    OMBREL_FUZZ_CHECK(!uri.empty() && uri.find_first_of(" \t\r\n") == std::string::npos,
                      "a header extension URI that is not one word");
  }
  // webrtcbin answers on the offer's own lines, so the offer stands in for the answer.
  const int payloadType = offer.payloadType.value_or(96);
  const auto level = H264Negotiation::profileLevelId(1920, 1080, 30);
  H264Negotiation::finishAnswer(*message, payloadType, level);
  const auto answer = textOf(message);
  H264Negotiation::finishAnswer(*message, payloadType, level);
  OMBREL_FUZZ_CHECK(textOf(message) == answer, "finishing an answer twice changes it");
  OMBREL_FUZZ_CHECK(H264Negotiation::summarize(*message).hasVideo == offer.hasVideo,
                    "finishing an answer changed its video section");
  gst_sdp_message_free(message);
  return 0;
}
