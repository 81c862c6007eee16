// QR codes as grey images: the pairing link for the views (scaled to the edge they ask for) and
// for the terminal (one pixel per module). Pure functions of their input, any thread.
#pragma once

#include <optional>
#include <string_view>

#include "TovrandKit/Runtime/GreyImage.h"

namespace ombrel::QRCode {

// White modules a reader needs around the symbol.
inline constexpr int kQuietZone = 4;
// Larger requests are refused: no view is that wide, and the pixels would take gigabytes.
inline constexpr int kMaxEdge = 8192;

// The bytes of `text` in byte mode at error-correction level M, one pixel per module, with the
// quiet zone; nothing when the text does not fit a QR code.
[[nodiscard]] std::optional<GreyImage> encode(std::string_view text);

// `image` scaled uniformly so that its width becomes `edge`, each pixel taken from the nearest
// source pixel; nothing for an edge outside 1...kMaxEdge or an empty image.
[[nodiscard]] std::optional<GreyImage> scaled(const GreyImage& image, int edge);

}  // namespace ombrel::QRCode
