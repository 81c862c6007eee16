/*
 * Splits a form body into decoded name and value pairs, looks up a field by name, and escapes
 * single values for writing back out.
 */
#include "TovrandCloud/FormBody.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace ombrel::cloud::FormBody {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns nullopt when a "%" is not followed by two hex digits. "%3d" gives 3 * 16 + 13 = 61,
// which is "=".
std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Fields> parse(std::string_view body) {
  Fields fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    auto part = body.substr(0, amp);
    // amp + 1 drops the separator too. The last part has none, so the whole rest goes and the loop
    // ends.
    body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
    if (part.empty()) continue;
    // Skipped empty parts do not count towards the limit: 64 fields pass, the 65th fails the whole
    // parse.
    if (fields.size() == kMaxFields) return std::nullopt;
    auto eq = part.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays data. Only the first "="
    // splits.
    auto name = decode(part.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

std::optional<std::string> first(const Fields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

}  // namespace ombrel::cloud::FormBody
