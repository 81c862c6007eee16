// Test support: the interoperability vectors in tests/fixtures/crypto.json, made with another
// implementation.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::testing {

// The static lambda reads and parses the file on the first call, and later calls return a
// reference to the same Json. A missing file gives an empty text, which does not parse and so ends
// in the exception.
inline const Json& cryptoVectors() {
  static const Json vectors = [] {
    std::ifstream file(std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/crypto.json");
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = JsonCoding::parse(text.str());
    if (!parsed) throw std::runtime_error("tests/fixtures/crypto.json is missing or unreadable");
    return *parsed;
  }();
  return vectors;
}

// Two digits make one byte, so "04ff" gives 0x04 and 0xff; an odd last digit is dropped.
inline Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline Bytes base64(const Json& text) {
  return *Base64::decode(text.get<std::string>());
}

}  // namespace ombrel::testing
