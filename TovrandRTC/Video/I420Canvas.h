// The sender's persistent I420 picture: each captured frame converts only the rectangles that
// changed (grown to even coordinates, as 4:2:0 chroma needs), so a caret blink costs a few
// blocks rather than a whole screen. Owned by the video source, used under its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "TovrandRTC/Video/CapturedFrame.h"

namespace ombrel {

class I420Canvas {
 public:
  // All of the frame is converted when its size differs from the picture's or it says nothing
  // about what changed.
  void update(const CapturedFrame& frame);
  void copyTo(std::uint8_t* y, std::int32_t strideY, std::uint8_t* u, std::int32_t strideU,
              std::uint8_t* v, std::int32_t strideV) const;

  [[nodiscard]] std::int32_t width() const { return width_; }
  [[nodiscard]] std::int32_t height() const { return height_; }
  [[nodiscard]] const std::uint8_t* y() const { return y_.data(); }
  [[nodiscard]] const std::uint8_t* u() const { return u_.data(); }
  [[nodiscard]] const std::uint8_t* v() const { return v_.data(); }
  [[nodiscard]] std::int32_t strideY() const { return width_; }
  [[nodiscard]] std::int32_t strideUV() const { return (width_ + 1) / 2; }

 private:
  void convert(const CapturedFrame& frame, const FrameRect& rect);

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;
};

}  // namespace ombrel
