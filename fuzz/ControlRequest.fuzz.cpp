// A control-socket request line as any local program of the user may send it: it must decode or
// be refused with an answer that is itself well formed, and what decodes must come back from its
// own encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Tovrand/Control/ControlProtocol.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = ControlProtocol::decodeRequest(line);
  if (!request) {
    const ControlAnswer& refusal = request.error();
    OMBREL_FUZZ_CHECK(!refusal.ok && !refusal.error.empty(), "a refusal without an error code");
    auto text = ControlProtocol::encodeAnswer(refusal);
    OMBREL_FUZZ_CHECK(text.find('\n') == std::string::npos, "a refusal spans lines");
    auto again = ControlProtocol::decodeAnswer(text);
    OMBREL_FUZZ_CHECK(again.has_value() && *again == refusal, "a refusal does not read back");
    return 0;
  }
  auto text = ControlProtocol::encodeRequest(*request);
  OMBREL_FUZZ_CHECK(text.find('\n') == std::string::npos, "an encoded request spans lines");
  auto again = ControlProtocol::decodeRequest(text);
  OMBREL_FUZZ_CHECK(again.has_value(), "an encoded request does not decode");
  OMBREL_FUZZ_CHECK(*again == *request, "an encoded request decodes differently");
  return 0;
}
