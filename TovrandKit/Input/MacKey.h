// The virtual key codes of the other platform's keyboard, which the remote side speaks, and the
// tables that relate them to modifiers, characters and USB HID usages. Pure and stateless.
// The host's own path uses the modifier functions; the character and HID conversions serve
// senders of remote input.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "TovrandKit/Input/PlannedEvent.h"
#include "TovrandKit/Protocol/KeyModifiers.h"

namespace ombrel::MacKey {

inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t deleteKey = 51;  // backspace
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t command = 55;
inline constexpr std::uint16_t shift = 56;
inline constexpr std::uint16_t capsLock = 57;
inline constexpr std::uint16_t option = 58;
inline constexpr std::uint16_t control = 59;
inline constexpr std::uint16_t rightCommand = 54;
inline constexpr std::uint16_t rightShift = 60;
inline constexpr std::uint16_t rightOption = 61;
inline constexpr std::uint16_t rightControl = 62;
inline constexpr std::uint16_t leftArrow = 123;
inline constexpr std::uint16_t rightArrow = 124;
inline constexpr std::uint16_t downArrow = 125;
inline constexpr std::uint16_t upArrow = 126;
inline constexpr std::uint16_t forwardDelete = 117;
inline constexpr std::uint16_t home = 115;
inline constexpr std::uint16_t end = 119;
inline constexpr std::uint16_t pageUp = 116;
inline constexpr std::uint16_t pageDown = 121;

// F1 to F12.
inline constexpr std::array<std::uint16_t, 12> functionKeys{122, 120, 99,  118, 96,  97,
                                                            98,  100, 101, 109, 103, 111};

struct ModifierKey {
  std::uint16_t code;
  KeyModifiers modifier;
};
// The eight modifier keys, left and right apart. Caps lock is not among them: it is held like
// an ordinary key and never contributes a flag.
[[nodiscard]] std::span<const ModifierKey> modifierTable();

struct CharacterKey {
  char32_t character;
  std::uint16_t code;
};
// The 50 characters typed by one key of a US keyboard without shift (small letters only).
[[nodiscard]] std::span<const CharacterKey> characterKeys();

struct ShiftedCharacter {
  char32_t shifted;
  char32_t unshifted;
};
// The 21 characters typed with shift, each with the unshifted character of its key.
[[nodiscard]] std::span<const ShiftedCharacter> shiftedCharacters();

// USB HID keyboard usages (keyboard/keypad page) to key codes.
[[nodiscard]] const std::map<std::int64_t, std::uint16_t>& hidUsageKeys();

[[nodiscard]] bool isModifier(std::uint16_t code);

// The keys to press for a set of modifiers, in the order control, option, shift, command.
[[nodiscard]] std::vector<std::uint16_t> modifierKeys(KeyModifiers modifiers);

// The event flags of held modifier key codes; codes that are not modifiers add nothing.
[[nodiscard]] EventFlags eventFlags(std::span<const std::uint16_t> codes);

struct CharacterKeyCode {
  std::uint16_t code;
  bool shift;
  bool operator==(const CharacterKeyCode&) const = default;
};
// One character (a UTF-8 grapheme) to the key that types it, and whether shift is needed.
[[nodiscard]] std::optional<CharacterKeyCode> keyCodeForCharacter(std::string_view character);

struct Keystroke {
  std::uint16_t code;
  KeyModifiers modifiers;
  bool operator==(const Keystroke&) const = default;
};
// One keystroke per character of text that has a key; line feed and carriage return are return,
// other characters without a key are skipped.
[[nodiscard]] std::vector<Keystroke> keystrokes(std::string_view text, KeyModifiers modifiers);

[[nodiscard]] std::optional<std::uint16_t> keyCodeForHidUsage(std::int64_t usage);

}  // namespace ombrel::MacKey
