// The relay's one-pass reader of a device's frame against the service's JSON reader: the same
// frames accepted, the same receiver, and what goes out reads back as the frame the reader's
// document would have made.
#include <cstddef>
#include <cstdint>

#include "TovrandCloud/DeviceFrame.h"
#include "TovrandKit/Runtime/Json.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = cloud::DeviceFrame::read(text);
  auto document = JsonCoding::parse(text);
  std::optional<std::string> to;
  std::optional<std::string> type;
  if (document && document->is_object()) {
    if (auto member = JsonCoding::string(*document, "to")) to = *member;
    if (auto member = JsonCoding::string(*document, "type")) type = *member;
  }
  bool usable = to && type && !to->empty() && !type->empty();
  OMBREL_FUZZ_CHECK(usable == frame.has_value(), "accepts differently from the JSON reader");
  if (!frame) return 0;
  OMBREL_FUZZ_CHECK(frame->to == *to, "reads another receiver");
  auto found = document->find("payload");
  Json expected{{"from", "sender"},
                {"type", *type},
                {"payload", found != document->end() ? *found : Json(nullptr)}};
  auto out = JsonCoding::parse(cloud::DeviceFrame::relayed("sender", *frame));
  OMBREL_FUZZ_CHECK(out.has_value(), "relayed frame does not read back");
  OMBREL_FUZZ_CHECK(*out == expected, "relayed frame reads back as another frame");
  return 0;
}
