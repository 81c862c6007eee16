// Lets a record that wraps a std::variant be built straight from one of its cases, and from
// nothing else, so overloads taking different sum types stay unambiguous.
#pragma once

#include <type_traits>
#include <variant>

namespace ombrel {

template <typename T, typename Variant>
struct IsAlternative : std::false_type {};

template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};

template <typename T, typename Variant>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<T>, Variant>::value;

}  // namespace ombrel
