// Reading and writing the JSON of wire and stored records. Every reader here treats its input as
// hostile: it never throws, bounds size and nesting, and turns anything it cannot read exactly
// (wrong type, out-of-range or non-finite number, invalid UTF-8) into a DecodeError that names
// the member at fault.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "TovrandKit/Runtime/Base64.h"

namespace ombrel {

// Insertion-ordered, so records are written with their members in the documented order.
// Lookups are linear in an object's size, which is why parse() bounds the members per object.
using Json = nlohmann::ordered_json;

struct DecodeError {
  std::string reason;
  bool operator==(const DecodeError&) const = default;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

namespace JsonCoding {

// Documents larger than this are refused before parsing (no wire record comes near it).
inline constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;
inline constexpr int kMaxObjectMembers = 256;

struct ParseOptions {
  // The top level may be a string, number, boolean or null, not only an object or array.
  bool allowBareValue = false;
  std::size_t maxBytes = kMaxDocumentBytes;
};

[[nodiscard]] Decoded<Json> parse(std::string_view text, ParseOptions options = {});
[[nodiscard]] inline Decoded<Json> parse(std::span<const std::uint8_t> bytes,
                                         ParseOptions options = {}) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
               options);
}

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
[[nodiscard]] std::string dump(const Json& value);
[[nodiscard]] Bytes dumpBytes(const Json& value);

[[nodiscard]] DecodeError error(std::string_view member, std::string_view what);

// The "enumeration with payloads" form: an object with exactly one member named after a case.
// Returns the index of that case in `cases` and its value; other members are ignored.
struct Case {
  std::size_t index;
  const Json* value;
};
[[nodiscard]] Decoded<Case> singleCase(const Json& value, std::span<const std::string_view> cases);
[[nodiscard]] Json caseObject(std::string_view name, Json payload);

[[nodiscard]] Decoded<const Json*> member(const Json& object, std::string_view key);
// Absent and null both read as nullptr.
[[nodiscard]] const Json* optionalMember(const Json& object, std::string_view key);
[[nodiscard]] Decoded<const Json*> objectMember(const Json& object, std::string_view key);

[[nodiscard]] Decoded<std::string> asString(const Json& value, std::string_view name);
[[nodiscard]] Decoded<bool> asBool(const Json& value, std::string_view name);
// Any finite JSON number.
[[nodiscard]] Decoded<double> asNumber(const Json& value, std::string_view name);
[[nodiscard]] Decoded<std::int64_t> asInt64(const Json& value, std::string_view name,
                                            std::int64_t min, std::int64_t max);
[[nodiscard]] Decoded<Bytes> asBase64(const Json& value, std::string_view name);

template <typename Int>
[[nodiscard]] Decoded<Int> asInteger(const Json& value, std::string_view name) {
  static_assert((std::is_integral_v<Int> && sizeof(Int) <= 4) || std::is_same_v<Int, std::int64_t>);
  auto v = asInt64(value, name, static_cast<std::int64_t>(std::numeric_limits<Int>::min()),
                   static_cast<std::int64_t>(std::numeric_limits<Int>::max()));
  if (!v) return std::unexpected(v.error());
  return static_cast<Int>(*v);
}

// Member readers: required, with the member's name in the error.
[[nodiscard]] Decoded<std::string> string(const Json& object, std::string_view key);
[[nodiscard]] Decoded<bool> boolean(const Json& object, std::string_view key);
[[nodiscard]] Decoded<double> number(const Json& object, std::string_view key);
[[nodiscard]] Decoded<Bytes> base64(const Json& object, std::string_view key);
template <typename Int>
[[nodiscard]] Decoded<Int> integer(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  return asInteger<Int>(**m, key);
}

// Absent or null → nullopt; present with the wrong type → error.
[[nodiscard]] Decoded<std::optional<std::string>> optionalString(const Json& object,
                                                                 std::string_view key);

}  // namespace JsonCoding

// Unwraps a Decoded<T> into `var`, or returns its error from the enclosing function.
#define OMBREL_TRY(var, expr)                                        \
  auto var##_result_ = (expr);                                       \
  if (!var##_result_) return std::unexpected(var##_result_.error()); \
  auto var = std::move(*var##_result_)

}  // namespace ombrel
