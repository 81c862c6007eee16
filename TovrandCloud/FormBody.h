// application/x-www-form-urlencoded as browsers post it ("+" for space, %XX escapes), and the
// percent-encoding of query values written back out. Pure functions over hostile input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::cloud::FormBody {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxFields = 64;

// Empty parts ("a=1&&b=2") are skipped; a part without "=" is a name with an empty value.
// nullopt for a broken escape or more than kMaxFields fields.
[[nodiscard]] std::optional<Fields> parse(std::string_view body);
// The value of the first field named `name`.
[[nodiscard]] std::optional<std::string> first(const Fields& fields, std::string_view name);
// Everything but the unreserved characters (letters, digits, "-", ".", "_", "~") as %XX.
[[nodiscard]] std::string encode(std::string_view value);

}  // namespace ombrel::cloud::FormBody
