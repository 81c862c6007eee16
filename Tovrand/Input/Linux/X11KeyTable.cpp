/*
 * Translates Mac virtual key codes and Unicode characters into X keysyms, using constant tables
 * and range checks and no X connection. A key event is looked up by its code, while text goes
 * character by character through a rule that needs no table. Two further lookups classify the
 * result: whether a keysym is a modifier, and which left-hand key matches a right-hand one.
 * Nothing here says whether the current keymap has a key for the keysym; that is for the caller to
 * find out.
 */
#include "Tovrand/Input/Linux/X11KeyTable.h"

#include <X11/keysym.h>

#include <utility>

#include "TovrandKit/Input/MacKey.h"

namespace ombrel::X11KeyTable {
namespace {

struct Entry {
  std::uint16_t code;
  std::uint32_t keysym;
};

// Each code appears once, since the lookup stops at the first match. Letters are listed by their
// unshifted symbol; Shift arrives as a key of its own.
constexpr Entry kTable[] = {
    // Letters, digits and punctuation, by the character each key types on a US keyboard.
    {0, XK_a},
    {1, XK_s},
    {2, XK_d},
    {3, XK_f},
    {4, XK_h},
    {5, XK_g},
    {6, XK_z},
    {7, XK_x},
    {8, XK_c},
    {9, XK_v},
    {11, XK_b},
    {12, XK_q},
    {13, XK_w},
    {14, XK_e},
    {15, XK_r},
    {16, XK_y},
    {17, XK_t},
    {18, XK_1},
    {19, XK_2},
    {20, XK_3},
    {21, XK_4},
    {22, XK_6},
    {23, XK_5},
    {24, XK_equal},
    {25, XK_9},
    {26, XK_7},
    {27, XK_minus},
    {28, XK_8},
    {29, XK_0},
    {30, XK_bracketright},
    {31, XK_o},
    {32, XK_u},
    {33, XK_bracketleft},
    {34, XK_i},
    {35, XK_p},
    {37, XK_l},
    {38, XK_j},
    {39, XK_apostrophe},
    {40, XK_k},
    {41, XK_semicolon},
    {42, XK_backslash},
    {43, XK_comma},
    {44, XK_slash},
    {45, XK_n},
    {46, XK_m},
    {47, XK_period},
    {50, XK_grave},
    // Editing and navigation.
    {MacKey::returnKey, XK_Return},
    {MacKey::tab, XK_Tab},
    {MacKey::space, XK_space},
    {MacKey::deleteKey, XK_BackSpace},
    {MacKey::escape, XK_Escape},
    {MacKey::forwardDelete, XK_Delete},
    {MacKey::home, XK_Home},
    {MacKey::end, XK_End},
    {MacKey::pageUp, XK_Prior},
    {MacKey::pageDown, XK_Next},
    {MacKey::leftArrow, XK_Left},
    {MacKey::rightArrow, XK_Right},
    {MacKey::downArrow, XK_Down},
    {MacKey::upArrow, XK_Up},
    {MacKey::capsLock, XK_Caps_Lock},
    // Modifiers: command is the Super key; left and right stay apart.
    {MacKey::command, XK_Super_L},
    {MacKey::rightCommand, XK_Super_R},
    {MacKey::shift, XK_Shift_L},
    {MacKey::rightShift, XK_Shift_R},
    {MacKey::option, XK_Alt_L},
    {MacKey::rightOption, XK_Alt_R},
    {MacKey::control, XK_Control_L},
    {MacKey::rightControl, XK_Control_R},
    // F1 to F12, in the order of MacKey::functionKeys.
    {122, XK_F1},
    {120, XK_F2},
    {99, XK_F3},
    {118, XK_F4},
    {96, XK_F5},
    {97, XK_F6},
    {98, XK_F7},
    {100, XK_F8},
    {101, XK_F9},
    {109, XK_F10},
    {103, XK_F11},
    {111, XK_F12},
};

// Right-hand keysym first, its left-hand partner second. The lookup goes one way only.
constexpr std::pair<std::uint32_t, std::uint32_t> kTwins[] = {
    {XK_Super_R, XK_Super_L},
    {XK_Shift_R, XK_Shift_L},
    {XK_Alt_R, XK_Alt_L},
    {XK_Control_R, XK_Control_L},
};

}  // namespace

// An empty result means the code has no key here, as with 65535, and callers must check for it.
std::optional<std::uint32_t> keysym(std::uint16_t code) {
  for (const auto& entry : kTable) {
    if (entry.code == code) return entry.keysym;
  }
  return std::nullopt;
}

// Shift_R gives Shift_L, but Shift_L itself gives nothing, so a caller cannot go round in circles.
std::optional<std::uint32_t> leftTwin(std::uint32_t sym) {
  for (const auto& [right, left] : kTwins) {
    if (right == sym) return left;
  }
  return std::nullopt;
}

bool isModifierKeysym(std::uint32_t sym) {
  switch (sym) {
    case XK_Super_L:
    case XK_Super_R:
    case XK_Shift_L:
    case XK_Shift_R:
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Control_L:
    case XK_Control_R:
    // Counts as a modifier here although it locks and has no left or right twin.
    case XK_Caps_Lock:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint32_t> keysymForCharacter(char32_t c) {
  // Must come before the control character check, which would reject these. CR and LF each give
  // Return, so a caller has to reduce a CR LF pair to one itself.
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  // Noncharacters: the mask matches the last two code points of every plane, such as U+FFFE and
  // U+1FFFF.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return std::nullopt;
  // Latin-1 keysyms equal their code points: é is 0xE9 in both.
  if (c <= 0xFF) return static_cast<std::uint32_t>(c);
  // Other characters use the Unicode keysym range: U+20AC becomes 0x010020AC. The checks above
  // keep c below the marker bit.
  return 0x01000000u | static_cast<std::uint32_t>(c);
}

}  // namespace ombrel::X11KeyTable
