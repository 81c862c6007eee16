// One table per "enumeration with payloads" (a sum type written as {"caseName":{...}}): each row
// holds a case's wire name, its decoder and its encoder. The rows are typed by the sum's variant
// alternatives in order, so a case added to the type without its row, or a row without its
// decoder, does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

template <typename Alternative>
struct CaseRow {
  std::string_view name;
  Decoded<Alternative> (*read)(const Json& body);
  Json (*write)(const Alternative& value);
  // The signaling frame type of sums that travel as frames (peer messages); empty otherwise.
  std::string_view wireType{};
};

namespace detail {
template <typename Variant>
struct CaseRowsOf;
template <typename... Alternatives>
struct CaseRowsOf<std::variant<Alternatives...>> {
  using type = std::tuple<CaseRow<Alternatives>...>;
};
}  // namespace detail

// One row per alternative of `Sum::Value`, in the variant's order.
template <typename Sum>
using CaseTable = typename detail::CaseRowsOf<typename Sum::Value>::type;

namespace CaseCoding {

template <typename Sum>
constexpr auto names(const CaseTable<Sum>& table) {
  return std::apply(
      [](const auto&... row) { return std::array<std::string_view, sizeof...(row)>{row.name...}; },
      table);
}

template <std::size_t N>
constexpr bool allDistinctAndNamed(const std::array<std::string_view, N>& all) {
  for (std::size_t i = 0; i < N; ++i) {
    if (all[i].empty()) return false;
    for (std::size_t j = i + 1; j < N; ++j) {
      if (all[i] == all[j]) return false;
    }
  }
  return true;
}

template <typename Sum>
constexpr bool namesAreDistinct(const CaseTable<Sum>& table) {
  return allDistinctAndNamed(names<Sum>(table));
}

template <typename Sum>
[[nodiscard]] std::string_view wireType(const CaseTable<Sum>& table, const Sum& sum) {
  return std::visit(
      [&]<typename Alternative>(const Alternative&) {
        return std::get<CaseRow<Alternative>>(table).wireType;
      },
      sum.value);
}

template <typename Sum>
constexpr bool wireTypesAreDistinct(const CaseTable<Sum>& table) {
  return allDistinctAndNamed(std::apply(
      [](const auto&... row) {
        return std::array<std::string_view, sizeof...(row)>{row.wireType...};
      },
      table));
}

template <typename Sum>
[[nodiscard]] Json write(const CaseTable<Sum>& table, const Sum& sum) {
  return std::visit(
      [&]<typename Alternative>(const Alternative& value) {
        const auto& row = std::get<CaseRow<Alternative>>(table);
        return JsonCoding::caseObject(row.name, row.write(value));
      },
      sum.value);
}

// Exactly one member named after a case, holding an object; members of no case are ignored.
template <typename Sum>
[[nodiscard]] Decoded<Sum> read(const CaseTable<Sum>& table, const Json& json) {
  const auto caseNames = names<Sum>(table);
  OMBREL_TRY(found, JsonCoding::singleCase(json, caseNames));
  if (!found.value->is_object()) {
    return std::unexpected(JsonCoding::error(caseNames[found.index], "expected an object"));
  }
  const Json& body = *found.value;
  Decoded<Sum> result = std::unexpected(JsonCoding::error("", "no known case member"));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto readRow = [&](const auto& row) {
      auto value = row.read(body);
      if (value) {
        result = Sum(std::move(*value));
      } else {
        result = std::unexpected(std::move(value.error()));
      }
    };
    ((found.index == I ? readRow(std::get<I>(table)) : void()), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<CaseTable<Sum>>>{});
  return result;
}

}  // namespace CaseCoding
}  // namespace ombrel
