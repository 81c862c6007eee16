/*
 * Decodes UTF-8 strictly, encodes single code points and cuts text into user-perceived characters.
 * The cutting is built on next: it decodes one code point to start a piece, then looks ahead and
 * extends the piece while the following code points belong to it. Progress is carried by a byte
 * offset that moves at least one byte per decode within the text, so malformed input cannot stall
 * a loop.
 */
#include "TovrandKit/Input/Utf8Text.h"

namespace ombrel::Utf8Text {
namespace {

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

bool inRange(char32_t c, char32_t low, char32_t high) {
  return c >= low && c <= high;
}

// The zero width joiner is absent from these ranges because characters treats it apart: it also
// pulls in the code point after it.
bool extendsPrevious(char32_t c) {
  return inRange(c, 0x0300, 0x036F) || inRange(c, 0x0483, 0x0489) || inRange(c, 0x0591, 0x05C7) ||
         inRange(c, 0x0610, 0x061A) || inRange(c, 0x064B, 0x065F) || c == 0x0670 ||
         inRange(c, 0x06D6, 0x06ED) || inRange(c, 0x0900, 0x0903) || inRange(c, 0x093A, 0x094F) ||
         inRange(c, 0x0951, 0x0957) || inRange(c, 0x0962, 0x0963) || inRange(c, 0x0E31, 0x0E3A) ||
         inRange(c, 0x0E47, 0x0E4E) || inRange(c, 0x1AB0, 0x1AFF) || inRange(c, 0x1DC0, 0x1DFF) ||
         c == 0x200C || inRange(c, 0x20D0, 0x20FF) || inRange(c, 0x302A, 0x302F) ||
         inRange(c, 0x3099, 0x309A) || inRange(c, 0xFE00, 0xFE0F) || inRange(c, 0xFE20, 0xFE2F) ||
         inRange(c, 0x1F3FB, 0x1F3FF) || inRange(c, 0xE0020, 0xE007F) ||
         inRange(c, 0xE0100, 0xE01EF);
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool isRegionalIndicator(char32_t c) {
  return inRange(c, 0x1F1E6, 0x1F1FF);
}

bool isControl(char32_t c) {
  return c < 0x20 || inRange(c, 0x7F, 0x9F);
}

}  // namespace

std::optional<char32_t> next(std::string_view text, std::size_t& offset) {
  // At the end of the text the offset stays put, so an empty result alone does not tell the end
  // from a bad byte; callers compare the offset with the size.
  if (offset >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t length = 0;
  char32_t value = 0;
  // The smallest value that needs this length. It exposes overlong forms: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++offset;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++offset;
    return std::nullopt;
  }
  // The offset is below the size here, so the subtraction cannot wrap.
  if (text.size() - offset < length) {
    ++offset;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[offset + i]);
    if (!isContinuation(byte)) {
      // Skips the lead byte only, so the byte that broke the sequence is read again in its own
      // right: E2 28 AC still yields the parenthesis 28.
      ++offset;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC, the
    // euro sign.
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || inRange(value, 0xD800, 0xDFFF)) {
    ++offset;
    return std::nullopt;
  }
  offset += length;
  return value;
}

std::string encode(char32_t c) {
  std::string out;
  // The length limits are the minimums that next checks, so a valid code point encodes to a form
  // it accepts.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The pieces are views into text, in order and without gaps, so the text's storage must outlive
// them.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> result;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t start = offset;
    auto first = next(text, offset);
    if (!first) {
      result.push_back(text.substr(start, offset - start));
      continue;
    }
    if (isControl(*first)) {
      if (*first == '\r' && offset < text.size() && text[offset] == '\n') ++offset;
      result.push_back(text.substr(start, offset - start));
      continue;
    }
    bool joinNext = false;
    // Set while a flag has only its first half. The second indicator clears it, so a third starts
    // a new piece.
    bool flagOpen = isRegionalIndicator(*first);
    while (offset < text.size()) {
      // Decodes on a copy of the offset; when the code point does not belong, the copy is dropped
      // and the next piece starts there.
      std::size_t peek = offset;
      auto c = next(text, peek);
      if (!c || isControl(*c)) break;
      // After a joiner the next code point is taken whatever it is, unless it is invalid or a
      // control, which ended the loop above.
      if (joinNext) {
        joinNext = false;
      } else if (flagOpen && isRegionalIndicator(*c)) {
        flagOpen = false;
      } else if (*c == kZeroWidthJoiner) {
        joinNext = true;
      } else if (!extendsPrevious(*c)) {
        break;
      }
      offset = peek;
    }
    result.push_back(text.substr(start, offset - start));
  }
  return result;
}

}  // namespace ombrel::Utf8Text
