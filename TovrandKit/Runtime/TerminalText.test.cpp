/*
 * Runs a table of inputs through printable and compares whole outputs, so the number of
 * replacement characters for each bad input is fixed as well as their place.
 */
#include "TovrandKit/Runtime/TerminalText.h"

#include <gtest/gtest.h>

namespace ombrel {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(TerminalText, ReplacesWhatATerminalWouldActOnAndKeepsTheRest) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split because a \x escape takes every hex digit after it, so 9B followed by
  // "b" would be read as one number. The nul case passes its length, 5, since a C string would end
  // at the nul.
  const Case cases[] = {
      {"plain", "Ana's iPhone", "Ana's iPhone"},
      {"letters beyond ASCII", "T\xC3\xA9l\xC3\xA9phone \xF0\x9F\x93\xB1",
       "T\xC3\xA9l\xC3\xA9phone \xF0\x9F\x93\xB1"},
      {"escape sequence", "a\x1B[2Jb", "a" + r + "[2Jb"},
      {"line breaks and tab", "a\nb\rc\td", "a" + r + "b" + r + "c" + r + "d"},
      {"bell and nul", std::string("x\x07y\0z", 5), "x" + r + "y" + r + "z"},
      {"delete", "a\x7F", "a" + r},
      {"C1 control sequence introducer",
       "a\xC2\x9B"
       "2J",
       "a" + r + r + "2J"},
      {"lone continuation byte",
       "a\x9B"
       "b",
       "a" + r + "b"},
      {"truncated sequence", "a\xE2\x82", "a" + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalText::printable(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace ombrel
