// Reads QR codes back out of a grey image with a real reader (zbar), so tests check that what
// the views draw scans, not only what the encoder was asked for. Test code only.
#pragma once

#include <zbar.h>

#include <memory>
#include <string>
#include <vector>

#include "TovrandKit/Runtime/CHandle.h"
#include "TovrandKit/Runtime/GreyImage.h"

namespace ombrel::testing {

// The text of every QR code found, as the raw bytes it carries.
inline std::vector<std::string> readQRCodes(const GreyImage& image) {
  // Under C++ the reader's C interface sits in its namespace.
  using namespace zbar;
  std::vector<std::string> found;
  if (image.empty()) return found;
  CHandle<zbar_image_scanner_t, zbar_image_scanner_destroy> scanner(zbar_image_scanner_create());
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  // Bytes as encoded, not re-read through a guessed character set.
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  CHandle<zbar_image_t, zbar_image_destroy> zimage(zbar_image_create());
  zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimage.get(), static_cast<unsigned>(image.width),
                      static_cast<unsigned>(image.height));
  zbar_image_set_data(zimage.get(), image.pixels.data(), image.pixels.size(), nullptr);
  if (zbar_scan_image(scanner.get(), zimage.get()) <= 0) return found;
  for (auto* symbol = zbar_image_first_symbol(zimage.get()); symbol;
       symbol = zbar_symbol_next(symbol)) {
    if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
    found.emplace_back(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  return found;
}

}  // namespace ombrel::testing
