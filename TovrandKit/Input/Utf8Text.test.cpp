/*
 * Checks decoding, encoding and the cutting into characters, with malformed input written as raw
 * bytes. Decoding is observed through decodeAll, which walks a text to its end and records the
 * failures too.
 */
#include "TovrandKit/Input/Utf8Text.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

std::vector<char32_t> decodeAll(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto c = Utf8Text::next(text, offset);
    // Puts U+FFFD where next gives nothing, so the number of marks also shows how many separate
    // steps the bad bytes took.
    out.push_back(c.value_or(0xFFFD));
  }
  return out;
}

TEST(Utf8TextTest, DecodesValidTextAndRefusesEveryMalformedSequence) {
  struct Case {
    std::string text;
    std::vector<char32_t> expected;
  };
  const Case cases[] = {
      {"aé€😀", {U'a', 0xE9, 0x20AC, 0x1F600}},
      {"\xC0\x80", {0xFFFD, 0xFFFD}},                          // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // beyond U+10FFFF
      {"\xE2\x82", {0xFFFD, 0xFFFD}},                          // truncated
      {"\x80z", {0xFFFD, U'z'}},                               // stray continuation
      {"\xE2(\xAC", {0xFFFD, U'(', 0xFFFD}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeAll(c.text), c.expected);
  }
}

TEST(Utf8TextTest, EncodesWhatItDecodes) {
  // The samples cover the four encoded lengths, from one byte for a to four for U+1F600.
  for (char32_t c : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x65E5}, char32_t{0x1F600}}) {
    auto encoded = Utf8Text::encode(c);
    std::size_t offset = 0;
    EXPECT_EQ(Utf8Text::next(encoded, offset), c);
    EXPECT_EQ(offset, encoded.size());
  }
}

TEST(Utf8TextTest, CharactersKeepMarksJoinersAndFlagsWithTheirBase) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Utf8Text::characters("e\u0301x"), (V{"e\u0301", "x"}));
  // Only CR followed by LF is one piece; the reverse order stays two.
  EXPECT_EQ(Utf8Text::characters("a\r\nb\n\r"), (V{"a", "\r\n", "b", "\n", "\r"}));
  // Four indicators in a row must pair up from the left as two flags.
  EXPECT_EQ(Utf8Text::characters("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA"),
            (V{"\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA"}));
  EXPECT_EQ(Utf8Text::characters("\U0001F469\u200D\U0001F4BB!"),
            (V{"\U0001F469\u200D\U0001F4BB", "!"}));
  EXPECT_EQ(Utf8Text::characters("\U0001F44D\U0001F3FD"), (V{"\U0001F44D\U0001F3FD"}));
  // A mark does not attach to an invalid byte, so it starts its own piece.
  EXPECT_EQ(Utf8Text::characters("\xFF\u0301"), (V{"\xFF", "\u0301"}));
  EXPECT_EQ(Utf8Text::characters("\u0301a"), (V{"\u0301", "a"}));
  EXPECT_EQ(Utf8Text::characters(""), V{});
}

}  // namespace
}  // namespace ombrel
