// String-valued enumerations: each case is written as its name and read back only from exactly
// that name (case-sensitive).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

// The enumerators of E must run from 0 to N-1 in the order of the names, because the value itself
// is the index: DeviceKind::phone is 1 and names[1] is "phone".
template <typename E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;

  [[nodiscard]] constexpr std::string_view name(E value) const {
    // A value outside the table gives an empty name; a negative one converts to a huge index and
    // fails the same check.
    auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view{};
  }

  [[nodiscard]] constexpr std::optional<E> parse(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }

  [[nodiscard]] Decoded<E> read(const Json& value, std::string_view member) const {
    OMBREL_TRY(text, JsonCoding::asString(value, member));
    // A non-string has already failed above, so this error means a string that matches no name.
    if (auto parsed = parse(text)) return *parsed;
    return std::unexpected(JsonCoding::error(member, "unknown value"));
  }

  [[nodiscard]] Decoded<E> member(const Json& object, std::string_view key) const {
    OMBREL_TRY(m, JsonCoding::member(object, key));
    return read(*m, key);
  }
};

}  // namespace ombrel
