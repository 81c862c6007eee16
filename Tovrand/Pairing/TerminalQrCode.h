// Draws a QR code image in a terminal with Unicode half blocks: one character per module
// column and per two module rows, so the modules come out square. Dark modules are the block
// glyphs; with colours the code is drawn black on white whatever the terminal's own colours,
// and a light quiet zone surrounds it. Pure function, any thread.
#pragma once

#include <string>

#include "TovrandKit/Runtime/GreyImage.h"

namespace ombrel::TerminalQrCode {

struct Options {
  int quietZone = 4;  // modules of light margin on each side
  bool colors = false;
};

// The image may be scaled (whole pixels per module) and may carry a margin of its own: the code
// is cropped to its dark modules and sampled once per module. Lines end with '\n'. An image
// without a dark pixel gives an empty text.
[[nodiscard]] std::string render(const GreyImage& image, Options options = {});

}  // namespace ombrel::TerminalQrCode
