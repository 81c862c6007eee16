// The pairing link as pasted or scanned: whatever parses must come back from its own url().
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TovrandKit/Pairing/PairingLink.h"
#include "fuzz/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link =
      ombrel::PairingLink::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!link) return 0;
  OMBREL_FUZZ_CHECK(!link->macId.empty(), "a link without a mac id parsed");
  auto again = ombrel::PairingLink::parse(link->url());
  OMBREL_FUZZ_CHECK(again.has_value(), "a link's own url does not parse");
  OMBREL_FUZZ_CHECK(*again == *link, "a link's own url parses differently");
  return 0;
}
