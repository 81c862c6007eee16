/*
 * Keeps a packed copy of the newest decoded frame and turns such a copy into a PNG. store()
 * squeezes the decoder's planes into one tight I420 buffer and swaps it in under the lock.
 * latest() copies it out under the same lock, so encoding works on pixels that no later store()
 * can touch. encodePNG() spreads the rows out again for GStreamer's converter, and savePNG()
 * writes the result.
 */
#include "TovrandCompanion/Video/FrameSnapshot.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <cstring>
#include <fstream>

#include "TovrandRTC/Gst/GstRef.h"

namespace ombrel::companion {
namespace {

// The source advances by stride and the target by width, so padding is left behind; one memcpy of
// the whole plane would carry it along and skew the picture.
void copyPlane(std::uint8_t* to, const std::uint8_t* from, int stride, int width, int rows) {
  for (int row = 0; row < rows; ++row) {
    std::memcpy(to + static_cast<std::size_t>(row) * static_cast<std::size_t>(width),
                from + static_cast<std::ptrdiff_t>(row) * stride, static_cast<std::size_t>(width));
  }
}

}  // namespace

void FrameSnapshot::store(const DecodedFrame& frame) {
  // A frame without size or planes is dropped, and the one stored before it stays.
  if (frame.width <= 0 || frame.height <= 0 || !frame.y || !frame.u || !frame.v) return;
  // Chroma rounds up so that odd sizes keep their last column and row: 5x3 has 3x2 chroma, giving
  // 15 + 2 * 6 = 27 bytes.
  const int chromaWidth = (frame.width + 1) / 2;
  const int chromaHeight = (frame.height + 1) / 2;
  const auto lumaSize = static_cast<std::size_t>(frame.width) * frame.height;
  const auto chromaSize = static_cast<std::size_t>(chromaWidth) * chromaHeight;
  StillFrame still{frame.width, frame.height, Bytes(lumaSize + 2 * chromaSize)};
  copyPlane(still.i420.data(), frame.y, frame.strideY, frame.width, frame.height);
  copyPlane(still.i420.data() + lumaSize, frame.u, frame.strideU, chromaWidth, chromaHeight);
  copyPlane(still.i420.data() + lumaSize + chromaSize, frame.v, frame.strideV, chromaWidth,
            chromaHeight);
  // Locked only after the pixels are copied, so a reader waits for a move at most.
  std::lock_guard lock(mutex_);
  latest_ = std::move(still);
}

std::optional<StillFrame> FrameSnapshot::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::expected<Bytes, std::string> encodePNG(const StillFrame& frame) {
  GstVideoInfo info;
  gst_video_info_init(&info);
  if (!gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, static_cast<guint>(frame.width),
                                 static_cast<guint>(frame.height))) {
    return std::unexpected("the frame's size is not usable");
  }
  // GStreamer's I420 pads rows and planes its own way: copy each packed row into its place.
  gst::BufferPtr buffer(gst_buffer_new_allocate(nullptr, info.size, nullptr));
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &info, buffer.get(), GST_MAP_WRITE)) {
    return std::unexpected("cannot map a video buffer");
  }
  // Runs on through Y, U and V without a reset, which holds only while store() rounds chroma sizes
  // as GStreamer does.
  const std::uint8_t* from = frame.i420.data();
  for (guint plane = 0; plane < 3; ++plane) {
    const int width = GST_VIDEO_FRAME_COMP_WIDTH(&mapped, plane);
    const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&mapped, plane);
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped, plane);
    auto* to = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped, plane));
    for (int row = 0; row < rows; ++row) {
      std::memcpy(to + static_cast<std::ptrdiff_t>(row) * stride, from,
                  static_cast<std::size_t>(width));
      from += width;
    }
  }
  gst_video_frame_unmap(&mapped);

  gst::CapsPtr caps(gst_video_info_to_caps(&info));
  gst::SamplePtr sample(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
  gst::CapsPtr pngCaps(gst_caps_new_empty_simple("image/png"));
  GError* error = nullptr;
  // Blocks the caller for up to ten seconds.
  gst::SamplePtr png(
      gst_video_convert_sample(sample.get(), pngCaps.get(), 10 * GST_SECOND, &error));
  gst::ErrorPtr ownedError(error);
  if (!png) {
    std::string text = error ? error->message : "no PNG encoder";
    return std::unexpected("cannot encode PNG: " + text);
  }
  GstBuffer* encoded = gst_sample_get_buffer(png.get());
  GstMapInfo map;
  if (!encoded || !gst_buffer_map(encoded, &map, GST_MAP_READ)) {
    return std::unexpected("cannot read the PNG");
  }
  // Copied before the unmap, after which map.data is no longer valid.
  Bytes bytes(map.data, map.data + map.size);
  gst_buffer_unmap(encoded, &map);
  return bytes;
}

std::expected<void, std::string> savePNG(const StillFrame& frame,
                                         const std::filesystem::path& file) {
  auto png = encodePNG(frame);
  if (!png) return std::unexpected(png.error());
  // Opened only once encoding has succeeded, so a failed encode leaves an existing file as it was.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // Closing flushes, so the check below catches late write errors as well as a failed open.
  out.close();
  if (!out) return std::unexpected("cannot write " + file.string());
  return {};
}

}  // namespace ombrel::companion
