/*
 * Checks the key tables and the lookups built on them against literal key codes. Most tests run a
 * list of inputs with expected results, including inputs that must give nothing. The table test
 * guards the properties the lookups depend on: distinct entries, shifted characters that lead back
 * to a keyed one, and HID blocks that do not overlap.
 */
#include "TovrandKit/Input/MacKey.h"

#include <gtest/gtest.h>

#include <set>

namespace ombrel {
namespace {

using MacKey::CharacterKeyCode;
using MacKey::Keystroke;

// Builds a set from raw bits, which lets a test include a bit that has no modifier key.
KeyModifiers mods(std::int64_t raw) {
  return KeyModifiers{raw};
}

TEST(MacKeyTest, ModifierKeysArePressedControlOptionShiftCommand) {
  EXPECT_EQ(MacKey::modifierKeys(mods(0)), std::vector<std::uint16_t>{});
  EXPECT_EQ(MacKey::modifierKeys(mods(15)), (std::vector<std::uint16_t>{59, 58, 56, 55}));
  EXPECT_EQ(MacKey::modifierKeys(mods(9)), (std::vector<std::uint16_t>{56, 55}));
  // Bit 16 matches none of the four modifiers, so only option, bit 2, yields a key.
  EXPECT_EQ(MacKey::modifierKeys(mods(16 | 2)), std::vector<std::uint16_t>{58});
}

TEST(MacKeyTest, EventFlagsOfEachModifierKey) {
  const std::pair<std::uint16_t, EventFlags> cases[] = {
      {55, EventFlag::command},
      {54, EventFlag::command},
      {56, EventFlag::shift},
      {60, EventFlag::shift},
      {58, EventFlag::alternate},
      {61, EventFlag::alternate},
      {59, EventFlag::control},
      {62, EventFlag::control},
      {57, 0},
      {0, 0},
      {65535, 0},
  };
  for (auto [code, flags] : cases) {
    SCOPED_TRACE(code);
    const std::uint16_t codes[] = {code};
    EXPECT_EQ(MacKey::eventFlags(codes), flags);
    // Ties the two functions together: a code counts as a modifier exactly when it yields a flag.
    // Caps lock, 57, does neither.
    EXPECT_EQ(MacKey::isModifier(code), flags != 0);
  }
  EXPECT_EQ(MacKey::eventFlags({}), 0u);
  // Both command keys collapse into one flag, the right control key counts as control, and 0, the
  // letter a, adds nothing.
  const std::uint16_t held[] = {54, 55, 62, 0};
  EXPECT_EQ(MacKey::eventFlags(held), EventFlag::command | EventFlag::control);
}

TEST(MacKeyTest, TablesHoldDistinctEntries) {
  std::set<char32_t> characters;
  std::set<std::uint16_t> codes;
  for (const auto& entry : MacKey::characterKeys()) {
    characters.insert(entry.character);
    codes.insert(entry.code);
  }
  EXPECT_EQ(MacKey::characterKeys().size(), 50u);
  // A set drops duplicates, so a size equal to the table's 50 shows that no character and, below,
  // no code occurs twice.
  EXPECT_EQ(characters.size(), 50u);
  EXPECT_EQ(codes.size(), 50u);
  EXPECT_EQ(MacKey::shiftedCharacters().size(), 21u);
  for (const auto& entry : MacKey::shiftedCharacters()) {
    EXPECT_TRUE(characters.contains(entry.unshifted)) << static_cast<std::uint32_t>(entry.shifted);
    // A shifted character that was also in the unshifted table would be found there first and
    // reported without shift.
    EXPECT_FALSE(characters.contains(entry.shifted)) << static_cast<std::uint32_t>(entry.shifted);
  }
  EXPECT_EQ(MacKey::modifierTable().size(), 8u);
  // The sum is letters, digits, fixed pairs and function keys. A usage present in two blocks would
  // be stored once and make the map smaller than 82.
  EXPECT_EQ(MacKey::hidUsageKeys().size(), 26u + 10u + 34u + 12u);
}

TEST(MacKeyTest, KeyCodeForCharacter) {
  struct Case {
    std::string character;
    std::optional<CharacterKeyCode> expected;
  };
  // The rows go through the direct, shifted and capital lookups, then the refusals: no key, two
  // code points, empty input and an invalid byte.
  const Case cases[] = {
      {"a", CharacterKeyCode{0, false}},
      {"A", CharacterKeyCode{0, true}},
      {"?", CharacterKeyCode{44, true}},
      {"~", CharacterKeyCode{50, true}},
      {"\n", CharacterKeyCode{36, false}},
      {"\t", CharacterKeyCode{48, false}},
      {" ", CharacterKeyCode{49, false}},
      {"\u212A", CharacterKeyCode{40, true}},  // Kelvin sign: its lowercase is k
      {"é", std::nullopt},
      {"e\u0301", std::nullopt},  // an accented e is not an e
      {"ab", std::nullopt},
      {"", std::nullopt},
      {"\xFF", std::nullopt},
      {"\u00C9", std::nullopt},  // capital E acute lowercases to a character without a key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.character);
    EXPECT_EQ(MacKey::keyCodeForCharacter(c.character), c.expected);
  }
}

TEST(MacKeyTest, KeystrokesForText) {
  const auto none = mods(0);
  const auto shift = KeyModifiers::shift;
  EXPECT_EQ(MacKey::keystrokes("Hi\n", none),
            (std::vector<Keystroke>{{4, shift}, {34, none}, {36, none}}));
  // The CR LF in the middle gives one return and the lone CR at the end another, so five input
  // characters make four keystrokes.
  EXPECT_EQ(MacKey::keystrokes("a\r\nb\r", KeyModifiers::command),
            (std::vector<Keystroke>{{0, KeyModifiers::command},
                                    {36, KeyModifiers::command},
                                    {11, KeyModifiers::command},
                                    {36, KeyModifiers::command}}));
  EXPECT_EQ(MacKey::keystrokes("!A", KeyModifiers::command),
            (std::vector<Keystroke>{{18, mods(9)}, {0, mods(9)}}));
  // Characters without a key, invalid bytes and accents on a keyed letter are skipped whole.
  EXPECT_EQ(MacKey::keystrokes("é€日\xC0\x80"
                               "e\u0301z",
                               none),
            (std::vector<Keystroke>{{6, none}}));
  EXPECT_EQ(MacKey::keystrokes("", none), std::vector<Keystroke>{});
}

TEST(MacKeyTest, KeyCodeForHidUsage) {
  // The rows sit on the edges of the blocks: 4 and 29 for letters, 30 and 39 for digits, 58 and 69
  // for function keys, 224 and 231 for modifiers. The gap at 50 and the numbers outside the table
  // must give nothing.
  const std::pair<std::int64_t, std::optional<std::uint16_t>> cases[] = {
      {4, 0},
      {29, 6},
      {30, 18},
      {39, 29},
      {40, 36},
      {57, 57},
      {58, 122},
      {69, 111},
      {82, 126},
      {224, 59},
      {231, 54},
      {50, std::nullopt},
      {0, std::nullopt},
      {-1, std::nullopt},
      {232, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (auto [usage, expected] : cases) {
    SCOPED_TRACE(usage);
    EXPECT_EQ(MacKey::keyCodeForHidUsage(usage), expected);
  }
}

}  // namespace
}  // namespace ombrel
