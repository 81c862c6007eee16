#include "TovrandRTC/Peer/PeerFactory.h"

#include <gst/gst.h>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandRTC/Video/PlayoutDelayExtension.h"
#include "TovrandRTC/Video/VideoSource.h"

namespace ombrel {

PeerFactory::PeerFactory() {
  gst_init(nullptr, nullptr);
  PlayoutDelayExtension::registerElement();
  static constexpr const char* required[] = {
      "webrtcbin",    "nicesrc", "dtlssrtpenc", "srtpenc",      "sctpenc",
      "appsrc",       "x264enc", "rtph264pay",  "rtph264depay", "decodebin",
      "videoconvert", "appsink", "capsfilter"};
  for (const char* name : required) {
    auto* factory = gst_element_factory_find(name);
    if (!factory) {
      missing_.emplace_back(name);
    } else {
      gst_object_unref(factory);
    }
  }
  if (!missing_.empty()) {
    std::string list;
    for (const auto& m : missing_) list += (list.empty() ? "" : ", ") + m;
    Logger("rtc").error("GStreamer elements missing: " + list);
  }
}

std::shared_ptr<VideoSource> PeerFactory::makeScreenVideoSource() const {
  return std::make_shared<VideoSource>();
}

std::vector<std::string> PeerFactory::videoSenderCodecs() const {
  return {"H264"};
}

}  // namespace ombrel
