/*
 * Walks the input from the front: sequenceLength judges the next bytes, and printable either
 * copies the whole sequence or emits one replacement character and moves on by a single byte.
 * Valid text after a bad byte is therefore picked up again at the next possible start.
 */
#include "TovrandKit/Runtime/TerminalText.h"

#include <cstdint>

namespace ombrel::TerminalText {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t sequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; the loop in printable ensures
  // that.
  const auto lead = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  // `min` refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // C1 controls (U+0080 to U+009F) are as dangerous as C0 ones on many terminals.
  if (code >= 0x80 && code <= 0x9F) return 0;
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    const std::size_t length = sequenceLength(text);
    if (length == 0 || lead < 0x20 || lead == 0x7F) {
      out += kReplacement;
      // One byte, not a sequence: C2 9B gives two replacements, because the bare 9B is refused
      // again as a lead.
      text.remove_prefix(1);
      continue;
    }
    out += text.substr(0, length);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace ombrel::TerminalText
