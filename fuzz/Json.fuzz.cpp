// The JSON reader every wire and stored record goes through: it must refuse cleanly, and what it
// accepts must write out as text that reads back to the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "TovrandKit/Runtime/Json.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;

namespace {

// The typed readers on one value; only their not crashing is asked for.
void readEveryWay(const Json& value) {
  (void)JsonCoding::asString(value, "v");
  (void)JsonCoding::asBool(value, "v");
  (void)JsonCoding::asBase64(value, "v");
  if (auto d = JsonCoding::asNumber(value, "v")) {
    OMBREL_FUZZ_CHECK(std::isfinite(*d), "asNumber gave a non-finite number");
  }
  if (auto i = JsonCoding::asInt64(value, "v", -1000, 1000)) {
    OMBREL_FUZZ_CHECK(*i >= -1000 && *i <= 1000, "asInt64 ignored its bounds");
  }
  (void)JsonCoding::asInteger<std::uint16_t>(value, "v");
  (void)JsonCoding::asInteger<std::int64_t>(value, "v");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (bool bare : {false, true}) {
    auto parsed = JsonCoding::parse(bytes, {.allowBareValue = bare});
    if (!parsed) continue;
    OMBREL_FUZZ_CHECK(bare || parsed->is_object() || parsed->is_array(), "bare value accepted");
    readEveryWay(*parsed);
    if (parsed->is_object()) {
      for (const auto& [key, member] : parsed->items()) readEveryWay(member);
      static constexpr std::string_view cases[] = {"a", "b", "text", "moveTo"};
      (void)JsonCoding::singleCase(*parsed, cases);
      (void)JsonCoding::optionalString(*parsed, "a");
    }
    auto text = JsonCoding::dump(*parsed);
    auto again = JsonCoding::parse(text, {.allowBareValue = true});
    OMBREL_FUZZ_CHECK(again.has_value(), "written JSON does not read back");
    OMBREL_FUZZ_CHECK(JsonCoding::dump(*again) == text, "written JSON reads back differently");
  }
  return 0;
}
