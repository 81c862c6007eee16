// H.264 pictures written without an encoder: a P picture in which every macroblock is skipped
// (shown as in the picture before) except the listed ones, which carry their samples raw
// (I_PCM). For a caret or a pointer that moved, this costs a comparison and a copy instead of
// a whole-picture encode. The stream's parameter sets and frame numbers come from what the
// encoder wrote (`H264StreamState`, read with GStreamer's H.264 parser), so the written pictures
// continue its stream. No pipeline, no state beyond the stream's; used on the sending pipeline's
// streaming thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "TovrandRTC/Video/I420View.h"

typedef struct _GstH264NalParser GstH264NalParser;  // NOLINT: GStreamer's own declaration

namespace ombrel {

// What writing a picture into an encoder's stream needs to know of it.
struct H264StreamParams {
  std::uint32_t spsId = 0;
  std::uint32_t ppsId = 0;
  int log2MaxFrameNum = 4;
  std::uint32_t widthMbs = 0;
  std::uint32_t heightMbs = 0;
  bool operator==(const H264StreamParams&) const = default;
};

// Follows an encoder's byte stream, access unit by access unit: its parameter sets and the frame
// number of its latest reference picture.
class H264StreamState {
 public:
  H264StreamState();

  // One access unit in Annex B form (start codes before each NAL unit).
  void observe(std::span<const std::uint8_t> accessUnit);
  // The stream as written pictures need it, when its parameter sets are of a kind they can
  // continue: frames only, CAVLC, one slice group, no weighted prediction or redundant
  // pictures, deblocking that a slice may turn off, and picture order from frame numbers.
  [[nodiscard]] std::optional<H264StreamParams> params() const;
  // The frame number of the latest reference picture; none before the first.
  [[nodiscard]] std::optional<std::uint32_t> lastFrameNum() const { return lastFrameNum_; }
  // A written reference picture is now the latest.
  void wrote(std::uint32_t frameNum) { lastFrameNum_ = frameNum; }

 private:
  struct Sps {
    std::uint32_t id = 0;
    H264StreamParams params;
    bool usable = false;
  };
  struct Pps {
    std::uint32_t id = 0;
    std::uint32_t spsId = 0;
    bool usable = false;
  };
  struct ParserFree {
    void operator()(GstH264NalParser* parser) const;
  };

  // Keeps the parameter sets it has read: a slice header is read against its own.
  std::unique_ptr<GstH264NalParser, ParserFree> parser_;
  std::optional<Sps> sps_;
  std::optional<Pps> pps_;
  std::optional<std::uint32_t> lastFrameNum_;
};

namespace H264SkipFrame {

// One access unit (Annex B): a reference P picture with frame number `frameNum`, macroblocks in
// `raw` (raster order, widthMbs * heightMbs entries) sent as raw samples of `picture`, the rest
// skipped. Samples past the picture's edge repeat its last row or column.
[[nodiscard]] std::vector<std::uint8_t> write(const H264StreamParams& params,
                                              std::uint32_t frameNum, const I420View& picture,
                                              const std::vector<bool>& raw);

// The macroblocks in which two pictures of the same size differ (all of them when the sizes
// differ). Stops looking once more than `limit` differ: a picture that changed that much is
// encoded anyway, and comparing the rest would cost as much as converting it.
[[nodiscard]] std::vector<bool> changedMacroblocks(const I420View& before, const I420View& after,
                                                   std::size_t limit = SIZE_MAX);

}  // namespace H264SkipFrame

}  // namespace ombrel
