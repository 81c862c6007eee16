/*
 * Turns characters, text, USB usages and modifier sets into virtual key codes by searching fixed
 * tables. The characterKeys table is the base: shifted characters and capitals are first reduced
 * to one of its entries, and the HID table takes its letters and digits from it. For text,
 * keystrokes cuts the input with Utf8Text::characters and hands the pieces to keyCodeForCharacter,
 * adding shift where the answer asks for it. Lookups that find nothing return an empty optional,
 * because 0 is a real key code, that of the letter a.
 */
#include "TovrandKit/Input/MacKey.h"

#include <algorithm>
#include <string>

#include "TovrandKit/Input/Utf8Text.h"

namespace ombrel::MacKey {
namespace {

KeyModifiers withShift(KeyModifiers modifiers) {
  return modifiers | KeyModifiers::shift;
}

// Matches the exact code point, so a capital or a shifted sign finds nothing here;
// keyCodeForCharacter converts those before it asks again.
std::optional<std::uint16_t> characterCode(char32_t c) {
  for (const auto& entry : characterKeys()) {
    if (entry.character == c) return entry.code;
  }
  return std::nullopt;
}

// The one code point of a character, if it has exactly one.
std::optional<char32_t> soleCodePoint(std::string_view character) {
  std::size_t offset = 0;
  auto c = Utf8Text::next(character, offset);
  // Both checks are needed. The byte 0xFF alone moves offset to the end yet decodes to nothing,
  // while e followed by U+0301 decodes to e but stops at byte 1 of 3.
  if (!c || offset != character.size()) return std::nullopt;
  return c;
}

// The capitals whose lowercase form begins with a character of the table: A to Z, and the
// Kelvin sign, whose lowercase is the small k.
std::optional<char32_t> lowercaseInTable(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c == U'\u212A') return U'k';
  return std::nullopt;
}

}  // namespace

std::span<const ModifierKey> modifierTable() {
  // Static storage keeps the returned span valid after the call. Left and right keys share a
  // modifier, so a search by code has one match but a search by modifier would have two.
  static const std::array<ModifierKey, 8> table{{
      {55, KeyModifiers::command},
      {54, KeyModifiers::command},
      {56, KeyModifiers::shift},
      {60, KeyModifiers::shift},
      {58, KeyModifiers::option},
      {61, KeyModifiers::option},
      {59, KeyModifiers::control},
      {62, KeyModifiers::control},
  }};
  return table;
}

std::span<const CharacterKey> characterKeys() {
  // Carriage return has no entry, only line feed does; keystrokes handles it before looking here.
  // Characters and codes must both stay distinct, and a to z and 0 to 9 must stay present, since
  // hidUsageKeys dereferences their lookups.
  static constexpr std::array<CharacterKey, 50> table{{
      {U'a', 0},   {U's', 1},  {U'd', 2},   {U'f', 3},  {U'h', 4},  {U'g', 5},   {U'z', 6},
      {U'x', 7},   {U'c', 8},  {U'v', 9},   {U'b', 11}, {U'q', 12}, {U'w', 13},  {U'e', 14},
      {U'r', 15},  {U'y', 16}, {U't', 17},  {U'1', 18}, {U'2', 19}, {U'3', 20},  {U'4', 21},
      {U'6', 22},  {U'5', 23}, {U'=', 24},  {U'9', 25}, {U'7', 26}, {U'-', 27},  {U'8', 28},
      {U'0', 29},  {U']', 30}, {U'o', 31},  {U'u', 32}, {U'[', 33}, {U'i', 34},  {U'p', 35},
      {U'l', 37},  {U'j', 38}, {U'\'', 39}, {U'k', 40}, {U';', 41}, {U'\\', 42}, {U',', 43},
      {U'/', 44},  {U'n', 45}, {U'm', 46},  {U'.', 47}, {U'`', 50}, {U' ', 49},  {U'\n', 36},
      {U'\t', 48},
  }};
  return table;
}

std::span<const ShiftedCharacter> shiftedCharacters() {
  // The second column must hold characters found in characterKeys, or the shifted one gets no key.
  // Capitals are left to lowercaseInTable.
  static constexpr std::array<ShiftedCharacter, 21> table{{
      {U'!', U'1'}, {U'@', U'2'}, {U'#', U'3'},  {U'$', U'4'}, {U'%', U'5'},  {U'^', U'6'},
      {U'&', U'7'}, {U'*', U'8'}, {U'(', U'9'},  {U')', U'0'}, {U'_', U'-'},  {U'+', U'='},
      {U'{', U'['}, {U'}', U']'}, {U'|', U'\\'}, {U':', U';'}, {U'"', U'\''}, {U'<', U','},
      {U'>', U'.'}, {U'?', U'/'}, {U'~', U'`'},
  }};
  return table;
}

const std::map<std::int64_t, std::uint16_t>& hidUsageKeys() {
  // The lambda runs once, on the first call, and later calls return the same map. Its four blocks
  // cover separate usages, so none overwrites another.
  static const std::map<std::int64_t, std::uint16_t> table = [] {
    std::map<std::int64_t, std::uint16_t> built;
    for (char32_t letter = U'a'; letter <= U'z'; ++letter) {
      // Letters have consecutive usages but scattered key codes: a gives usage 4 and code 0, z
      // gives 4 + 25 = 29 and code 6.
      built[4 + static_cast<std::int64_t>(letter - U'a')] = *characterCode(letter);
    }
    // The zero comes last because its usage follows that of 9: 1 is at 30, and 0, at index 9, is
    // at 39.
    const std::u32string digits = U"1234567890";
    for (std::size_t i = 0; i < digits.size(); ++i) {
      built[30 + static_cast<std::int64_t>(i)] = *characterCode(digits[i]);
    }
    // Usages 50 and 70 to 73 have no entry, so their lookup gives nothing. The last eight pairs
    // are the modifiers, with left and right keys kept apart.
    static constexpr std::array<std::pair<std::int64_t, std::uint16_t>, 34> fixed{{
        {40, 36},  {41, 53},  {42, 51},  {43, 48},  {44, 49},  {45, 27},  {46, 24},
        {47, 33},  {48, 30},  {49, 42},  {51, 41},  {52, 39},  {53, 50},  {54, 43},
        {55, 47},  {56, 44},  {57, 57},  {74, 115}, {75, 116}, {76, 117}, {77, 119},
        {78, 121}, {79, 124}, {80, 123}, {81, 125}, {82, 126}, {224, 59}, {225, 56},
        {226, 58}, {227, 55}, {228, 62}, {229, 60}, {230, 61}, {231, 54},
    }};
    for (const auto& [usage, code] : fixed) built[usage] = code;
    for (std::size_t i = 0; i < functionKeys.size(); ++i) {
      // Relies on functionKeys being in order from F1: index 0 gives usage 58 and code 122, index
      // 11 gives 69 and 111.
      built[58 + static_cast<std::int64_t>(i)] = functionKeys[i];
    }
    return built;
  }();
  return table;
}

bool isModifier(std::uint16_t code) {
  const auto table = modifierTable();
  return std::any_of(table.begin(), table.end(),
                     [code](const ModifierKey& entry) { return entry.code == code; });
}

std::vector<std::uint16_t> modifierKeys(KeyModifiers modifiers) {
  std::vector<std::uint16_t> keys;
  // The constants used here are the left-hand keys, so a right-hand key is not returned. Bits
  // outside these four add no key.
  if (modifiers.contains(KeyModifiers::control)) keys.push_back(control);
  if (modifiers.contains(KeyModifiers::option)) keys.push_back(option);
  if (modifiers.contains(KeyModifiers::shift)) keys.push_back(shift);
  if (modifiers.contains(KeyModifiers::command)) keys.push_back(command);
  return keys;
}

EventFlags eventFlags(std::span<const std::uint16_t> codes) {
  EventFlags flags = 0;
  for (auto code : codes) {
    for (const auto& entry : modifierTable()) {
      if (entry.code != code) continue;
      // Flags are combined with OR, so holding both command keys, 54 and 55, gives the same result
      // as holding one.
      if (entry.modifier == KeyModifiers::command) flags |= EventFlag::command;
      if (entry.modifier == KeyModifiers::shift) flags |= EventFlag::shift;
      if (entry.modifier == KeyModifiers::option) flags |= EventFlag::alternate;
      if (entry.modifier == KeyModifiers::control) flags |= EventFlag::control;
    }
  }
  return flags;
}

std::optional<CharacterKeyCode> keyCodeForCharacter(std::string_view character) {
  auto c = soleCodePoint(character);
  if (!c) return std::nullopt;
  // The unshifted table is asked first, so a plain key is reported without shift. A question mark
  // misses here, maps to the slash below and returns code 44 with shift.
  if (auto code = characterCode(*c)) return CharacterKeyCode{*code, false};
  for (const auto& entry : shiftedCharacters()) {
    if (entry.shifted != *c) continue;
    if (auto code = characterCode(entry.unshifted)) return CharacterKeyCode{*code, true};
  }
  if (auto lower = lowercaseInTable(*c)) {
    if (auto code = characterCode(*lower)) return CharacterKeyCode{*code, true};
  }
  return std::nullopt;
}

std::vector<Keystroke> keystrokes(std::string_view text, KeyModifiers modifiers) {
  std::vector<Keystroke> result;
  for (auto character : Utf8Text::characters(text)) {
    // CR LF arrives as one piece and so makes one return, not two. It has two code points, which
    // keyCodeForCharacter would refuse.
    if (character == "\n" || character == "\r" || character == "\r\n") {
      result.push_back({returnKey, modifiers});
    } else if (auto key = keyCodeForCharacter(character)) {
      // Shift is added for this keystroke alone. With command given, an exclamation mark becomes
      // code 18 with command and shift, and a following small letter gets command only.
      result.push_back({key->code, key->shift ? withShift(modifiers) : modifiers});
    }
  }
  return result;
}

std::optional<std::uint16_t> keyCodeForHidUsage(std::int64_t usage) {
  const auto& table = hidUsageKeys();
  // Takes any 64-bit number, negative ones included; find leaves the shared table unchanged on a
  // miss.
  auto found = table.find(usage);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace ombrel::MacKey
