// Modifier keys held around a keystroke, as bit flags; written in JSON as the plain number.
// Bits other than the four named ones are carried but mean nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace ombrel {

struct KeyModifiers {
  std::int64_t rawValue = 0;

  static const KeyModifiers command;
  static const KeyModifiers option;
  static const KeyModifiers control;
  static const KeyModifiers shift;

  [[nodiscard]] constexpr bool contains(KeyModifiers other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  [[nodiscard]] constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr KeyModifiers operator|(KeyModifiers other) const { return {rawValue | other.rawValue}; }
  bool operator==(const KeyModifiers&) const = default;
};

inline constexpr KeyModifiers KeyModifiers::command{1};
inline constexpr KeyModifiers KeyModifiers::option{2};
inline constexpr KeyModifiers KeyModifiers::control{4};
inline constexpr KeyModifiers KeyModifiers::shift{8};

}  // namespace ombrel

template <>
struct std::hash<ombrel::KeyModifiers> {
  std::size_t operator()(const ombrel::KeyModifiers& m) const noexcept {
    return std::hash<std::int64_t>{}(m.rawValue);
  }
};
