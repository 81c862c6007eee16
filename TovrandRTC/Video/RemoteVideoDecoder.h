// The offerer's receiving branch: every video pad that webrtcbin adds is decoded, converted to
// I420 and handed to the remote video track. Attached once, when the offerer's pipeline is
// built; from then on it lives in the pipeline, its handlers run on GStreamer's streaming threads
// and touch only the track.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace ombrel {

class RemoteVideoTrack;

namespace RemoteVideoDecoder {

struct Options {
  // The depayloader asks the sender for a key frame (PLI) when it finds data missing.
  bool requestKeyFrames = true;
  // The decoder works on this many pictures at once, a thread each; 0 leaves it to the decoder.
  int pictureThreads = 0;
};

// `webrtc` sits in `pipeline`, which the decoding elements join.
void attach(GstElement* pipeline, GstElement* webrtc, std::shared_ptr<RemoteVideoTrack> track,
            Options options);

}  // namespace RemoteVideoDecoder
}  // namespace ombrel
