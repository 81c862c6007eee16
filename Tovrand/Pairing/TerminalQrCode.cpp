/*
 * Turns a grey image of a QR code into lines of half-block characters. render finds the bounds of
 * the dark pixels, works out from the shade runs inside them how many pixels a module takes, then
 * reads one pixel per module and packs two module rows into a line. Cropping has to come first,
 * since the margin need not be a multiple of the module size and would spoil the divisor.
 */
#include "Tovrand/Pairing/TerminalQrCode.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrel::TerminalQrCode {
namespace {

constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";
constexpr std::string_view kFull = "\u2588";
constexpr std::string_view kBlackOnWhite = "\x1b[30;107m";
constexpr std::string_view kReset = "\x1b[0m";

bool dark(const GreyImage& image, int x, int y) {
  return image.at(x, y) < 128;
}

struct Box {
  int left, top, right, bottom;  // right and bottom exclusive
};

std::optional<Box> darkBounds(const GreyImage& image) {
  // Starts inside out, so the first dark pixel sets all four sides. Any dark pixel makes right at
  // least 1, so 0 afterwards means there was none.
  Box box{image.width, image.height, 0, 0};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (!dark(image, x, y)) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  if (box.right == 0) return std::nullopt;
  return box;
}

// An image scaled by whole pixels has every run of one shade, in every row and column, a
// multiple of the module size; the greatest common divisor of the run lengths recovers it.
int moduleSize(const GreyImage& image, const Box& box) {
  // gcd(0, n) is n, so the first run sets the size; runs of 42, 6 and 18 pixels give 6.
  int size = 0;
  auto addRuns = [&](int length, auto shadeAt) {
    int run = 1;
    for (int i = 1; i < length; ++i) {
      if (shadeAt(i) == shadeAt(i - 1)) {
        ++run;
      } else {
        size = std::gcd(size, run);
        run = 1;
      }
    }
    // The last run ends at the edge of the box, not at a change of shade, so the loop has not
    // counted it.
    size = std::gcd(size, run);
  };
  for (int y = box.top; y < box.bottom; ++y) {
    addRuns(box.right - box.left, [&](int i) { return dark(image, box.left + i, y); });
  }
  for (int x = box.left; x < box.right; ++x) {
    addRuns(box.bottom - box.top, [&](int i) { return dark(image, x, box.top + i); });
  }
  return std::max(size, 1);
}

}  // namespace

std::string render(const GreyImage& image, Options options) {
  // The scans below visit every coordinate, so the buffer must hold at least width × height
  // pixels.
  if (image.empty() || image.pixels.size() < static_cast<std::size_t>(image.width) *
                                                 static_cast<std::size_t>(image.height)) {
    return {};
  }
  auto box = darkBounds(image);
  if (!box) return {};
  const int module = moduleSize(image, *box);
  const int quiet = std::max(options.quietZone, 0);
  const int columns = (box->right - box->left) / module;
  const int rows = (box->bottom - box->top) / module;
  const int width = columns + 2 * quiet;
  const int height = rows + 2 * quiet;
  // Takes coordinates that include the quiet zone, where everything reads as light. Samples near
  // the middle of a module: at 6 pixels each, code column 2 is read at left + 15.
  auto moduleDark = [&](int column, int row) {
    column -= quiet;
    row -= quiet;
    if (column < 0 || row < 0 || column >= columns || row >= rows) return false;
    return dark(image, box->left + column * module + module / 2,
                box->top + row * module + module / 2);
  };

  std::string text;
  for (int row = 0; row < height; row += 2) {
    if (options.colors) text += kBlackOnWhite;
    for (int column = 0; column < width; ++column) {
      const bool top = moduleDark(column, row);
      // An odd height leaves the last line without a lower row, which then counts as light.
      const bool bottom = row + 1 < height && moduleDark(column, row + 1);
      if (top && bottom) {
        text += kFull;
      } else if (top) {
        text += kUpper;
      } else if (bottom) {
        text += kLower;
      } else {
        text += ' ';
      }
    }
    if (options.colors) text += kReset;
    text += '\n';
  }
  return text;
}

}  // namespace ombrel::TerminalQrCode
