/*
 * Checks the terminal drawing by a round trip through independent libraries. qrImage encodes a
 * text with libqrencode, render draws it, rasterise turns the characters back into pixels and scan
 * lets zbar read them. Further tests pin the exact layout and the cases that must draw nothing.
 */
#include "Tovrand/Pairing/TerminalQrCode.h"

#include <gtest/gtest.h>
#include <qrencode.h>
#include <zbar.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {
namespace {

// The QR code of `text`, `scale` pixels per module, with `margin` light pixels around it.
GreyImage qrImage(const std::string& text, int scale, int margin) {
  // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
  // upper and lower case apart.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  EXPECT_NE(code, nullptr);
  GreyImage image;
  // The margin is in pixels, not modules, so a case can have one that is no multiple of the scale.
  image.width = image.height = code->width * scale + 2 * margin;
  image.pixels.assign(static_cast<std::size_t>(image.width * image.height), 255);
  for (int y = 0; y < image.height - 2 * margin; ++y) {
    for (int x = 0; x < image.width - 2 * margin; ++x) {
      // Integer division maps every pixel of a module to the same byte: at scale 6, pixel 13 falls
      // in module 2.
      if ((code->data[(y / scale) * code->width + x / scale] & 1) != 0) {
        image.pixels[static_cast<std::size_t>((y + margin) * image.width + x + margin)] = 0;
      }
    }
  }
  return image;
}

// Reads the drawing back as a person's camera would: each character is two cells stacked, the
// half blocks dark where they are drawn; anything else is refused.
std::optional<GreyImage> rasterise(const std::string& text, int scale) {
  // Each line of text adds two entries, upper cells then lower, so 15 lines give 30 rows even when
  // the code with its margin has 29; the extra row is light.
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without its line break is refused, so the round trip also checks how render ends
    // its lines.
    if (end == std::string::npos) return std::nullopt;
    std::string_view line(text.data() + start, end - start);
    std::vector<bool> top;
    std::vector<bool> bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      // Each of the three block glyphs takes three bytes in UTF-8. A shorter remainder matches
      // none of them and is refused.
      auto glyph = line.substr(i, 3);
      if (glyph == "\u2580") {
        top.push_back(true);
        bottom.push_back(false);
      } else if (glyph == "\u2584") {
        top.push_back(false);
        bottom.push_back(true);
      } else if (glyph == "\u2588") {
        top.push_back(true);
        bottom.push_back(true);
      } else {
        return std::nullopt;
      }
      i += 3;
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
    start = end + 1;
  }
  if (rows.empty()) return std::nullopt;
  GreyImage image;
  image.width = static_cast<int>(rows[0].size()) * scale;
  image.height = static_cast<int>(rows.size()) * scale;
  image.pixels.assign(static_cast<std::size_t>(image.width * image.height), 255);
  for (int y = 0; y < image.height; ++y) {
    const auto& row = rows[static_cast<std::size_t>(y / scale)];
    // Lines must all be as wide as the first. The check comes before the row is indexed, so a
    // shorter row is never read past its end.
    if (static_cast<int>(row.size()) * scale != image.width) return std::nullopt;
    for (int x = 0; x < image.width; ++x) {
      if (row[static_cast<std::size_t>(x / scale)]) {
        image.pixels[static_cast<std::size_t>(y * image.width + x)] = 0;
      }
    }
  }
  return image;
}

std::optional<std::string> scan(const GreyImage& image) {
  using namespace zbar;
  std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
      zbar_image_scanner_create(), &zbar_image_scanner_destroy);
  // Turns every kind of code off, then only QR on, so that no barcode type can match by chance in
  // the pattern.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> frame(zbar_image_create(),
                                                                     &zbar_image_destroy);
  zbar_image_set_format(frame.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(frame.get(), static_cast<unsigned>(image.width),
                      static_cast<unsigned>(image.height));
  // With no cleanup handler zbar only borrows the pixels, so the image has to outlive the frame.
  zbar_image_set_data(frame.get(), image.pixels.data(), image.pixels.size(), nullptr);
  if (zbar_scan_image(scanner.get(), frame.get()) <= 0) return std::nullopt;
  const zbar_symbol_t* symbol = zbar_image_first_symbol(frame.get());
  if (symbol == nullptr) return std::nullopt;
  return std::string(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
}

std::string withoutColours(std::string text) {
  for (std::string_view escape : {"\x1b[30;107m", "\x1b[0m"}) {
    // Searches again from the start after each removal until no copy of the escape is left.
    for (auto at = text.find(escape); at != std::string::npos; at = text.find(escape)) {
      text.erase(at, escape.size());
    }
  }
  return text;
}

TEST(TerminalQrCode, TheDrawingScansBackToTheText) {
  struct Case {
    std::string text;
    int scale;
    int margin;
  };
  // Covers a tiny code, a link at one pixel per module, the same link with a 13-pixel margin that
  // 6 does not divide, and a long text that needs a larger symbol.
  const Case cases[] = {
      {"A", 1, 0},
      {"ombrel://pair?v=1&m=2F0C5B1E-7E8A-4A55-9D1D-3C1B8A51E0F4&s=Zm9vYmFyYmF6cXV4&n=Studio", 1,
       0},
      {"ombrel://pair?v=1&m=2F0C5B1E-7E8A-4A55-9D1D-3C1B8A51E0F4&s=Zm9vYmFyYmF6cXV4&n=Studio", 6,
       13},
      {std::string(300, 'q'), 3, 0},
  };
  for (const auto& c : cases) {
    auto image = qrImage(c.text, c.scale, c.margin);
    auto drawn = TerminalQrCode::render(image);
    // The drawing no longer depends on the scale of its source, so every case is read back at 4
    // pixels per module.
    auto read = rasterise(drawn, 4);
    ASSERT_TRUE(read.has_value()) << drawn;
    EXPECT_EQ(scan(*read), c.text) << drawn;

    auto coloured = TerminalQrCode::render(image, {.colors = true});
    EXPECT_EQ(withoutColours(coloured), drawn);
    EXPECT_TRUE(coloured.starts_with("\x1b[30;107m"));
  }
}

TEST(TerminalQrCode, OneCharacterPerModuleColumnAndTwoModuleRowsWithAQuietZone) {
  // A 21-module code (version 1) at any scale: 21 + 2 × 4 columns, (21 + 8) / 2 rounded up lines.
  for (int scale : {1, 5}) {
    // The 7-pixel margin must be cropped away at both scales, leaving only the quiet zone that
    // render adds.
    auto drawn = TerminalQrCode::render(qrImage("A", scale, 7));
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = drawn.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(drawn.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 15u) << drawn;
    EXPECT_EQ(lines.front(), std::string(29, ' ')) << drawn;
    EXPECT_EQ(lines[1], std::string(29, ' ')) << drawn;
    // The first two lines used up the four quiet rows. This one holds the top two rows of the
    // finder pattern, whose left edge is dark in both, hence a full block after four quiet
    // columns.
    EXPECT_TRUE(lines[2].starts_with("    \u2588")) << drawn;
    EXPECT_EQ(lines.back(), std::string(29, ' ')) << drawn;
  }
}

TEST(TerminalQrCode, AnImageWithNothingDarkDrawsNothing) {
  EXPECT_EQ(TerminalQrCode::render(GreyImage{}), "");
  EXPECT_EQ(
      TerminalQrCode::render(GreyImage{.width = 2, .height = 2, .pixels = {255, 255, 255, 255}}),
      "");
  // The one pixel is dark, but four are needed, so the size check returns before anything is
  // drawn.
  EXPECT_EQ(TerminalQrCode::render(GreyImage{.width = 2, .height = 2, .pixels = {0}}), "");
}

}  // namespace
}  // namespace ombrel
