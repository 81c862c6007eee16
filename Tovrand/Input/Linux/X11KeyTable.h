// The X keysyms the input injector posts: one fixed table from the remote keyboard's virtual key
// codes (US layout meaning), and the keysym of each typed character.
#pragma once

#include <cstdint>
#include <optional>

namespace ombrel::X11KeyTable {

// The keysym of a virtual key code; nothing for a code without one.
[[nodiscard]] std::optional<std::uint32_t> keysym(std::uint16_t code);

// For a right-hand modifier keysym, its left-hand twin (for keymaps without the right key).
[[nodiscard]] std::optional<std::uint32_t> leftTwin(std::uint32_t keysym);

[[nodiscard]] bool isModifierKeysym(std::uint32_t keysym);

// The keysym that types a character: Latin-1 as itself, line ends as Return, tab as Tab, other
// characters as Unicode keysyms. Nothing for control characters and non-characters.
[[nodiscard]] std::optional<std::uint32_t> keysymForCharacter(char32_t character);

}  // namespace ombrel::X11KeyTable
