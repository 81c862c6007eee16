/*
 * Parses JSON text under fixed limits and reads typed values out of it, reporting failure as a
 * returned DecodeError. parse() checks the size, scans the raw text for depth, member counts and
 * negative zeros, and only then runs the library's parser. Reading has two layers: member() and
 * its variants find a value, the as... functions convert it, and the readers that take a key join
 * the two. Pointers they return point into the document passed in, so it must outlive them and
 * stay unchanged.
 */
#include "TovrandKit/Runtime/Json.h"

#include <array>
#include <cmath>

namespace ombrel::JsonCoding {
namespace {

// Looking at both neighbours of "-0" with this tells the plain token from "-0.5", where a '.'
// follows, and from "1e-0", where an 'e' comes before.
bool isNumberContinuation(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Scans once outside of strings: refuses nesting deeper than kMaxDepth before the parser sees it,
// and reports whether an integer token "-0" occurs, which the parser would fold into 0.
struct Scan {
  bool tooDeep = false;
  bool tooManyMembers = false;
  bool hasNegativeZero = false;
};

// Does not validate: malformed text passes through and is left for the parser to refuse. An early
// return leaves the later flags unset, so the caller has to test the two limits before it relies
// on hasNegativeZero.
Scan scan(std::string_view text) {
  Scan result;
  int depth = 0;
  bool inString = false;
  // Per open container: members seen so far, or -1 for an array.
  std::array<int, kMaxDepth + 1> members{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Also bounds the index into `members`, whose slot 0 is unused; depth 64 passes and 65 is
        // refused.
        if (++depth > kMaxDepth) {
          result.tooDeep = true;
          return result;
        }
        // Starts at 1 because commas separate members: an object with 256 members has 255 commas
        // and ends at 256, and one more comma exceeds the limit. An empty object counts as 1 too,
        // which does no harm.
        members[depth] = c == '{' ? 1 : -1;
        break;
      case ']':
      case '}':
        // A stray closing bracket leaves the depth at 0 instead of making it negative.
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth > 0 && members[depth] > 0 && ++members[depth] > kMaxObjectMembers) {
          result.tooManyMembers = true;
          return result;
        }
        break;
      case '-':
        if (i + 1 < text.size() && text[i + 1] == '0' &&
            (i + 2 >= text.size() || !isNumberContinuation(text[i + 2])) &&
            (i == 0 || !isNumberContinuation(text[i - 1]))) {
          result.hasNegativeZero = true;
        }
        break;
      default:
        break;
    }
  }
  return result;
}

// Rewrites every integer token "-0" as "-0.0", so it reaches readers as negative zero and an
// integer field can refuse it instead of reading 0.
std::string spellNegativeZero(std::string_view text) {
  std::string out;
  // Each rewrite adds two characters, so the spare room covers four of them before the string has
  // to grow.
  out.reserve(text.size() + 8);
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) {
        // Copies the escaped character together with its backslash, so an escaped quote cannot be
        // taken for the end of the string.
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
               (i + 2 >= text.size() || !isNumberContinuation(text[i + 2])) &&
               (i == 0 || !isNumberContinuation(text[i - 1]))) {
      // The minus sign is already in `out`; the original 0 is skipped, so [-0] becomes [-0.0].
      out += "0.0";
      ++i;
    }
  }
  return out;
}

std::string typeName(const Json& value) {
  return value.type_name();
}

}  // namespace

// With a member the text reads like "age": missing, the name in quotes; without one it is the bare
// reason.
DecodeError error(std::string_view member, std::string_view what) {
  if (member.empty()) return DecodeError{std::string(what)};
  return DecodeError{"\"" + std::string(member) + "\": " + std::string(what)};
}

Decoded<Json> parse(std::string_view text, ParseOptions options) {
  if (text.size() > options.maxBytes) return std::unexpected(error("", "document too large"));
  // Done before parsing because the parser would build the nested values and large objects first,
  // and inserting into an ordered object searches its existing members each time.
  auto found = scan(text);
  if (found.tooDeep) return std::unexpected(error("", "nesting too deep"));
  if (found.tooManyMembers) return std::unexpected(error("", "object has too many members"));
  // Declared out here because `text` may become a view of it and is still read by the parser
  // below.
  std::string rewritten;
  if (found.hasNegativeZero) {
    rewritten = spellNegativeZero(text);
    text = rewritten;
  }
  try {
    // With exceptions off, a syntax error comes back as a discarded value, tested next. The try
    // block is for what can still be thrown, such as a failed allocation.
    auto value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::unexpected(error("", "not valid JSON"));
    if (!options.allowBareValue && !value.is_object() && !value.is_array()) {
      return std::unexpected(error("", "top level is neither an object nor an array"));
    }
    return value;
  } catch (const std::exception&) {
    return std::unexpected(error("", "not valid JSON"));
  }
}

std::string dump(const Json& value) {
  // An indent of -1 puts everything on one line, and the false leaves non-ASCII characters
  // unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Bytes dumpBytes(const Json& value) {
  return toBytes(dump(value));
}

Decoded<Case> singleCase(const Json& value, std::span<const std::string_view> cases) {
  if (!value.is_object()) return std::unexpected(error("", "expected an object"));
  std::optional<Case> found;
  // Goes through the known names, not the object's members, which is why unknown members pass
  // unnoticed. With cases "a" and "b", {"b":1,"x":2} gives index 1 and {"a":1,"b":2} is an error.
  // A member whose value is null still counts as found.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto it = value.find(cases[i]);
    if (it == value.end()) continue;
    if (found) return std::unexpected(error("", "more than one case member"));
    found = Case{i, &*it};
  }
  if (!found) return std::unexpected(error("", "no known case member"));
  return *found;
}

// The inverse of singleCase: the name "b" with payload 1 gives {"b":1}.
Json caseObject(std::string_view name, Json payload) {
  Json object = Json::object();
  object[std::string(name)] = std::move(payload);
  return object;
}

// A member that is present but null is returned as found, unlike in optionalMember.
Decoded<const Json*> member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(error(key, "container is not an object"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(error(key, "missing"));
  return &*it;
}

const Json* optionalMember(const Json& object, std::string_view key) {
  // A container of the wrong type reads as an absent member here, where member() reports an error.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Decoded<const Json*> objectMember(const Json& object, std::string_view key) {
  auto m = member(object, key);
  if (!m) return m;
  // A null member fails here as well, since null is not an object.
  if (!(*m)->is_object()) return std::unexpected(error(key, "expected an object"));
  return m;
}

Decoded<std::string> asString(const Json& value, std::string_view name) {
  if (!value.is_string())
    return std::unexpected(error(name, "expected a string, got " + typeName(value)));
  return value.get<std::string>();
}

Decoded<bool> asBool(const Json& value, std::string_view name) {
  if (!value.is_boolean())
    return std::unexpected(error(name, "expected a boolean, got " + typeName(value)));
  return value.get<bool>();
}

Decoded<double> asNumber(const Json& value, std::string_view name) {
  if (!value.is_number())
    return std::unexpected(error(name, "expected a number, got " + typeName(value)));
  // Integers are accepted too, but beyond 2^53 they may be rounded to the nearest double.
  auto v = value.get<double>();
  if (!std::isfinite(v)) return std::unexpected(error(name, "number out of range"));
  return v;
}

Decoded<std::int64_t> asInt64(const Json& value, std::string_view name, std::int64_t min,
                              std::int64_t max) {
  // The parser stores non-negative integers as unsigned, up to 2^64 - 1. Comparing before the cast
  // matters: with the largest `max`, 9223372036854775808 is refused instead of turning negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max))
      return std::unexpected(error(name, "integer out of range"));
    return static_cast<std::int64_t>(v);
  }
  std::int64_t v = 0;
  if (value.is_number_integer()) {
    v = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    // Writers may spell whole numbers as 3.0; anything else is not an integer.
    auto d = value.get<double>();
    // 3.0 passes and 3.5 does not. Negative zero is refused, including a "-0" that parse()
    // respelled. The bounds of 9.2e18 lie just inside the 64-bit range, so the cast below is
    // always defined.
    if (!std::isfinite(d) || std::trunc(d) != d || (std::signbit(d) && d == 0.0) || d < -9.2e18 ||
        d > 9.2e18) {
      return std::unexpected(error(name, "expected an integer"));
    }
    v = static_cast<std::int64_t>(d);
  } else {
    return std::unexpected(error(name, "expected an integer, got " + typeName(value)));
  }
  // Applies the caller's range to signed and floating values; with a range of -128 to 127, both
  // -129 and 128.0 fail.
  if (v < min || v > max) return std::unexpected(error(name, "integer out of range"));
  return v;
}

Decoded<Bytes> asBase64(const Json& value, std::string_view name) {
  OMBREL_TRY(text, asString(value, name));
  auto bytes = Base64::decode(text);
  if (!bytes) return std::unexpected(error(name, "not valid base64"));
  return std::move(*bytes);
}

Decoded<std::string> string(const Json& object, std::string_view key) {
  // On failure OMBREL_TRY leaves this function with the error from member(); after it, `m` points
  // to a value. The same key goes to both steps, so either error names the member.
  OMBREL_TRY(m, member(object, key));
  return asString(*m, key);
}

Decoded<bool> boolean(const Json& object, std::string_view key) {
  OMBREL_TRY(m, member(object, key));
  return asBool(*m, key);
}

Decoded<double> number(const Json& object, std::string_view key) {
  OMBREL_TRY(m, member(object, key));
  return asNumber(*m, key);
}

Decoded<Bytes> base64(const Json& object, std::string_view key) {
  OMBREL_TRY(m, member(object, key));
  return asBase64(*m, key);
}

Decoded<std::optional<std::string>> optionalString(const Json& object, std::string_view key) {
  // A container that is not an object also ends up as nullopt, because optionalMember returns null
  // for it.
  const Json* m = optionalMember(object, key);
  if (!m) return std::optional<std::string>{};
  OMBREL_TRY(text, asString(*m, key));
  return std::optional<std::string>(std::move(text));
}

}  // namespace ombrel::JsonCoding
