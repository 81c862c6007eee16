// decode KIND: reads one JSON document on standard input and prints the decoded value written
// back out, or one line naming what is wrong.
#include <cstdio>
#include <functional>
#include <map>

#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Protocol/IncomingFrame.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Protocol/PeerMessage.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

// Two verbs share these helpers. decode looks its KIND up in a table of functions that each turn
// parsed JSON into a typed value and then back into JSON, so what is printed comes from the typed
// value and not from the input text. A step that fails hands back its reason, which runDecode
// prints after the kind. snap-frame-rate bypasses the table and passes its one argument to
// ChannelCoding.
template <typename T>
Decoded<Json> roundTrip(const Json& json) {
  OMBREL_TRY(value, T::fromJson(json));
  return value.toJson();
}

// A frame shown as its case and fields, the relayed payload parsed.
Decoded<Json> describeFrame(const Json& json) {
  OMBREL_TRY(frame, IncomingFrame::fromJson(json));
  if (const auto* message = frame.as<IncomingFrame::Message>()) {
    // A payload may be any JSON value at its top level, not just an object. One that does not
    // parse is shown as null and the frame still counts as decoded.
    auto payload = JsonCoding::parse(message->payload, {.allowBareValue = true});
    return JsonCoding::caseObject("message", {{"from", message->from},
                                              {"type", message->type},
                                              {"payload", payload ? *payload : Json(nullptr)}});
  }
  if (const auto* snapshot = frame.as<IncomingFrame::PresenceSnapshot>()) {
    return JsonCoding::caseObject("presenceSnapshot", {{"online", snapshot->online}});
  }
  if (const auto* presence = frame.as<IncomingFrame::Presence>()) {
    return JsonCoding::caseObject("presence",
                                  {{"deviceId", presence->deviceId}, {"online", presence->online}});
  }
  // The other cases have returned by now, so the frame is taken to be an Error and the pointer is
  // not tested; a further case needs its own branch before this line.
  return JsonCoding::caseObject("error", {{"code", frame.as<IncomingFrame::Error>()->code}});
}

const std::map<std::string_view, std::function<Decoded<Json>(const Json&)>>& decoders() {
  static const std::map<std::string_view, std::function<Decoded<Json>(const Json&)>> all = {
      {"peer-message", roundTrip<PeerMessage>}, {"pair-request", roundTrip<PairRequest>},
      {"pair-result", roundTrip<PairResult>},   {"frame", describeFrame},
      {"remote-input", roundTrip<RemoteInput>}, {"host-event", roundTrip<HostEvent>},
      {"device-info", roundTrip<DeviceInfo>},   {"account-device", roundTrip<AccountDevice>},
  };
  return all;
}

int runDecode(Args args) {
  // The size is tested first, so args[0] is not read when it is absent, and the name is known
  // before at() looks it up below.
  if (args.size() != 1 || !decoders().contains(args[0])) {
    std::string kinds;
    // The map is sorted by name, so the usage line starts with account-device, device-info, frame.
    for (const auto& [name, _] : decoders())
      kinds += (kinds.empty() ? "" : ", ") + std::string(name);
    return fail("usage: ombrel-tool decode KIND (" + kinds + ")");
  }
  auto json = JsonCoding::parse(readStandardInput());
  if (!json) return fail(args[0] + ": " + json.error().reason);
  auto decoded = decoders().at(args[0])(*json);
  if (!decoded) return fail(args[0] + ": " + decoded.error().reason);
  std::printf("%s\n", JsonCoding::dump(*decoded).c_str());
  return 0;
}

int runSnapFrameRate(Args args) {
  if (args.size() != 1) return fail("usage: ombrel-tool snap-frame-rate N");
  // Text that is not JSON, such as abc, stops here; JSON that does not convert to an integer stops
  // at the next check.
  auto n = JsonCoding::parse(args[0], {.allowBareValue = true});
  if (!n) return fail("not a number: " + args[0]);
  auto requested = JsonCoding::asInt64(*n, "N", INT64_MIN, INT64_MAX);
  if (!requested) return fail("not an integer: " + args[0]);
  std::printf("%d\n", ChannelCoding::snapFrameRate(*requested));
  return 0;
}

}  // namespace

OMBREL_VERB("decode",
            "decode KIND < doc.json   (peer-message, pair-request, pair-result, frame, "
            "remote-input, host-event, device-info, account-device)",
            runDecode);
OMBREL_VERB("snap-frame-rate", "snap-frame-rate N", runSnapFrameRate);

}  // namespace ombrel::tool
