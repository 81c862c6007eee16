/*
 * Checks a JSON frame in one pass over its text, then builds the outgoing object by joining pieces
 * of that text. Scanner::frame() walks the top-level object, and value() checks each member's
 * value and moves past it, so a member is kept as a view of what lay between two positions. All
 * the scanning helpers share the cursor pos_, and a failure leaves it where it stopped, so a
 * failed scan cannot be resumed. relayed() pastes the type and payload in unchecked, so its output
 * is valid JSON only if they came from a successful read().
 */
#include "TovrandCloud/DeviceFrame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud::DeviceFrame {
namespace {

// Strict RFC 8259 with the service reader's limits, in one left-to-right pass that allocates
// only the receiver's id (and a top-level key that holds an escape).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::optional<Read> frame() {
    // The service's reader lets a byte order mark through.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skipSpace();
    if (!take('{')) return std::nullopt;
    std::optional<std::string_view> to;
    std::optional<std::string_view> type;
    std::optional<std::string_view> payload;
    int members = 0;
    skipSpace();
    if (!take('}')) {
      do {
        // Every member counts, including unknown ones and repeated keys. The count is tested
        // before the member is read, so one too many is refused without scanning its value.
        if (++members > JsonCoding::kMaxObjectMembers) return std::nullopt;
        skipSpace();
        auto key = string();
        if (!key) return std::nullopt;
        skipSpace();
        if (!take(':')) return std::nullopt;
        skipSpace();
        // The start is taken after the blanks, and value() stops right behind the value. For `"to"
        // : "B" ,` the member is therefore exactly `"B"`, quotes included.
        auto start = pos_;
        if (!value()) return std::nullopt;
        std::string_view member = text_.substr(start, pos_ - start);
        if (is(*key, "to")) to = member;
        if (is(*key, "type")) type = member;
        if (is(*key, "payload")) payload = member;
        skipSpace();
      } while (take(','));
      if (!take('}')) return std::nullopt;
    }
    skipSpace();
    // The service's reader also ends its input at a NUL byte.
    if (pos_ != text_.size() && text_[pos_] != '\0') return std::nullopt;
    // Both are strings of more than their quotes, or absent.
    if (!to || !type || to->size() < 3 || (*to)[0] != '"' || type->size() < 3 ||
        (*type)[0] != '"') {
      // An empty string is two characters of quotes and fails on its size. A number such as 123 is
      // long enough and fails on its first character instead.
      return std::nullopt;
    }
    // Decoding waits until the whole text has passed, because decode() relies on string() having
    // checked every escape.
    return Read{decode(*to), *type, payload};
  }

 private:
  // Moves on only when the character matches, so callers can try one alternative after another.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A key as written, quotes included, compared by its value.
  static bool is(std::string_view quoted, std::string_view name) {
    if (quoted.find('\\') == std::string_view::npos) {
      return quoted.substr(1, quoted.size() - 2) == name;
    }
    return decode(quoted) == name;
  }

  // Any value, containers walked with a stack of their own so that depth costs no recursion.
  bool value() {
    // Per open container: members so far, or -1 for an array. The frame's own object is the
    // first level.
    std::array<int, JsonCoding::kMaxDepth + 1> open{};
    // Depth starts at 1 for the frame's object, so nested containers use the slots from 2 up to
    // kMaxDepth, which is why the array has one element more than the limit. With a limit of 64,
    // 63 nested arrays pass and the next one is refused before its slot is written.
    constexpr int kBase = 1;
    int depth = kBase;
    while (true) {
      if (pos_ >= text_.size()) return false;
      char c = text_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        if (++depth > JsonCoding::kMaxDepth) return false;
        open[depth] = c == '{' ? 0 : -1;
        skipSpace();
        // An empty container is already a finished value, so it goes on to the closing loop below.
        // Otherwise the first key, if there is one, is read here and the outer loop goes round for
        // the first value.
        if (take(c == '{' ? '}' : ']')) {
          --depth;
        } else {
          if (!beginMember(open[depth])) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal()) return false;
      } else if (!number()) {
        // Whatever starts no other kind of value ends up here, including the bracket after the
        // comma in `[1,]`, which number() refuses.
        return false;
      }
      // A value ended: close whatever containers end with it, then the next member.
      while (true) {
        // Returning before blanks are skipped keeps the space after a value out of the view that
        // frame() takes.
        if (depth == kBase) return true;
        skipSpace();
        if (take(',')) {
          skipSpace();
          if (!beginMember(open[depth])) return false;
          // Leaves only the closing loop; the outer loop then reads the value that follows the
          // comma.
          break;
        }
        // The bracket has to match the innermost open container, so `[1}` fails. The closed
        // container is itself a finished value, so the loop repeats for the one around it.
        if (!take(open[depth] < 0 ? ']' : '}')) return false;
        --depth;
      }
    }
  }

  // In an object, the key and its colon; counts the member.
  bool beginMember(int& members) {
    // Array elements have no key and no limit on their number. For objects the reference updates
    // the count in value()'s stack.
    if (members < 0) return true;
    if (++members > JsonCoding::kMaxObjectMembers) return false;
    if (!string()) return false;
    skipSpace();
    if (!take(':')) return false;
    skipSpace();
    return true;
  }

  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the start of the text is compared. In `nullx` the word matches, and the caller then
      // refuses the `x` because it wants a comma or a closing bracket.
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool digits() {
    auto start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    auto start = pos_;
    take('-');
    // A leading zero stands alone. In `01` the scan stops behind the 0, and the caller refuses the
    // 1 that follows.
    if (!take('0') &&
        !(pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9' && digits())) {
      return false;
    }
    if (take('.') && !digits()) return false;
    bool exponent = take('e') || take('E');
    if (exponent) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    // Only an exponent, or more digits than the largest double has, can leave a double's range.
    auto token = text_.substr(start, pos_ - start);
    // A sign or a point also counts towards the size, which at worst sends a number to the slower
    // check without need. 308 nines are still below the largest double, about 1.797e308, while a
    // number of 309 digits may be above it.
    return (!exponent && token.size() < 309) || finite(token);
  }

  // The reader refuses a number past the largest double; one too small for a double reads as 0.
  static bool finite(std::string_view number) {
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports too large and too small with the same code and leaves value unchanged, so
    // the text itself has to show which it was.
    if (ec != std::errc::result_out_of_range) return true;
    // Out of range one way or the other: which way shows in the decimal exponent.
    std::size_t i = number.starts_with('-') ? 1 : 0;
    // Becomes the power of ten of the first nonzero digit. In `0.0001e313` the fraction gives -4
    // and the written exponent makes it 309, so the number is too large. `1e-400` gives -400 and
    // is accepted as too small.
    std::int64_t exponent = 0;
    bool seen = false;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      if (seen) ++exponent;
      seen = seen || number[i] != '0';
    }
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
        if (seen) continue;
        --exponent;
        seen = number[i] != '0';
      }
    }
    // Without a nonzero digit the number is zero, whatever exponent follows.
    if (!seen) return true;
    if (i < number.size()) {
      ++i;  // past 'e' or 'E'
      bool negative = number[i] == '-';
      if (number[i] == '-' || number[i] == '+') ++i;
      std::int64_t given = 0;
      for (; i < number.size(); ++i) {
        // The cap keeps an exponent of any length from overflowing the integer.
        given = std::min<std::int64_t>(given * 10 + (number[i] - '0'), 1'000'000'000);
      }
      exponent += negative ? -given : given;
    }
    // The sign is enough, because only numbers outside a double's range get this far, and both
    // ends of that range lie hundreds of powers of ten away from 1.
    return exponent < 0;
  }

  std::optional<std::uint32_t> hex4() {
    // The subtraction cannot wrap, since pos_ never moves past the end of the text.
    if (text_.size() - pos_ < 4) return std::nullopt;
    auto value = hexValue(text_.substr(pos_, 4));
    pos_ += 4;
    return value;
  }

  bool escape() {
    if (pos_ >= text_.size()) return false;
    char c = text_[pos_++];
    if (c != 'u') {
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      return kSimple.find(c) != std::string_view::npos;
    }
    auto unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (!take('\\') || !take('u')) return false;
    auto low = hex4();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  // One UTF-8 sequence past its lead byte, well formed by RFC 3629.
  bool utf8(unsigned char lead) {
    int more = 0;
    // These bounds apply to the first byte after the lead, where the special cases show: E0 80
    // would be an overlong form, ED A0 a surrogate, and F4 90 a code past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // After the first continuation byte the bounds return to the ordinary 80 to BF.
    for (int i = 0; i < more; ++i, low = 0x80, high = 0xBF) {
      if (pos_ >= text_.size()) return false;
      auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c < low || c > high) return false;
    }
    return true;
  }

  // A string as written, quotes included.
  std::optional<std::string_view> string() {
    auto start = pos_;
    if (!take('"')) return std::nullopt;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_++]);
      // Only an unescaped quote reaches this test, because escape() has already consumed the
      // character after a backslash.
      if (c == '"') return text_.substr(start, pos_ - start);
      if (c == '\\') {
        if (!escape()) return std::nullopt;
      } else if (c < 0x20) {
        return std::nullopt;
      } else if (c >= 0x80 && !utf8(c)) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  static void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  static std::optional<std::uint32_t> hexValue(std::string_view four) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(four.data(), four.data() + four.size(), value, 16);
    // from_chars stops at the first character that is no hex digit, so `00g1` would read as 0
    // without the check that all four were used.
    if (four.size() != 4 || ec != std::errc() || end != four.data() + 4) return std::nullopt;
    return value;
  }

  // The value of a string that string() has already checked.
  static std::string decode(std::string_view quoted) {
    std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string out;
    out.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '\\') {
        out.push_back(body[i]);
        continue;
      }
      char c = body[++i];
      switch (c) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto code = *hexValue(body.substr(i + 1, 4));
          i += 4;
          if (code >= 0xD800 && code <= 0xDBFF) {
            auto low = *hexValue(body.substr(i + 3, 4));
            i += 6;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          // A quote, a backslash and a slash stand for themselves.
          out.push_back(c);
          break;
      }
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<Read> read(std::string_view text) {
  return Scanner(text).frame();
}

std::string relayed(std::string_view fromDeviceId, const Read& frame) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view payload = frame.payloadJson.value_or("null");
  std::string out;
  // The fixed text comes to 30 characters, so 32 covers it. Only escapes in the device id can make
  // the string grow beyond the reservation.
  out.reserve(fromDeviceId.size() + frame.typeJson.size() + payload.size() + 32);
  out += R"({"from":")";
  for (char c : fromDeviceId) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out += "\\u00";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out += R"(","type":)";
  // The type brings its own quotes, so none are written around it, unlike the sender's id.
  out += frame.typeJson;
  out += R"(,"payload":)";
  out += payload;
  out.push_back('}');
  return out;
}

}  // namespace ombrel::cloud::DeviceFrame
