/*
 * Keeps an I420 picture in step with captured frames. `update` chooses which rectangles to convert
 * and `convert` writes them into the planes; whatever no rectangle covers stays from earlier
 * frames. That makes the order of frames matter, and `copyTo` hands out the accumulated picture.
 */
#include "TovrandRTC/Video/I420Canvas.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

namespace ombrel {

void I420Canvas::update(const CapturedFrame& frame) {
  const FrameRect whole{0, 0, frame.width, frame.height};
  if (frame.width != width_ || frame.height != height_) {
    width_ = frame.width;
    height_ = frame.height;
    y_.assign(static_cast<std::size_t>(width_) * height_, 0);
    const auto chroma = static_cast<std::size_t>(strideUV()) * ((height_ + 1) / 2);
    u_.assign(chroma, 0);
    v_.assign(chroma, 0);
    convert(frame, whole);
    return;
  }
  // An empty list means the changes are unknown, not that there are none.
  if (frame.changed.empty()) {
    convert(frame, whole);
    return;
  }
  for (const auto& rect : frame.changed) {
    auto inside = intersection(rect, whole);
    // Clipping keeps the plane offsets in range, and even corners make the halved chroma position
    // exact: a pixel at 13,7 grows to 2x2 at 12,6, whose chroma sample is 6,3.
    if (inside) convert(frame, evenAligned(*inside, width_, height_));
  }
}

void I420Canvas::convert(const CapturedFrame& frame, const FrameRect& r) {
  if (r.width <= 0 || r.height <= 0) return;
  const auto chromaX = r.x / 2;
  const auto chromaY = r.y / 2;
  libyuv::ARGBToI420(
      frame.bgrx + static_cast<std::ptrdiff_t>(r.y) * frame.stride + std::ptrdiff_t{r.x} * 4,
      frame.stride, y_.data() + static_cast<std::ptrdiff_t>(r.y) * strideY() + r.x, strideY(),
      u_.data() + static_cast<std::ptrdiff_t>(chromaY) * strideUV() + chromaX, strideUV(),
      v_.data() + static_cast<std::ptrdiff_t>(chromaY) * strideUV() + chromaX, strideUV(), r.width,
      r.height);
}

void I420Canvas::copyTo(std::uint8_t* y, std::int32_t strideY, std::uint8_t* u,
                        std::int32_t strideU, std::uint8_t* v, std::int32_t strideV) const {
  libyuv::I420Copy(y_.data(), this->strideY(), u_.data(), strideUV(), v_.data(), strideUV(), y,
                   strideY, u, strideU, v, strideV, width_, height_);
}

}  // namespace ombrel
