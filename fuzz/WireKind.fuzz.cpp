// One wire kind read from bytes the way the host reads it; the executable's name fuzz-KIND picks
// the kind (the names of `ombrel-tool decode`). What decodes must survive being written and read
// again unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>

#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Protocol/ChannelCoding.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Protocol/IncomingFrame.h"
#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"
#include "TovrandKit/Protocol/PeerMessage.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;

namespace {

using Input = std::span<const std::uint8_t>;

template <typename T>
bool same(const T& a, const T& b) {
  return a == b;
}

// Times travel as fractional milliseconds in a double: far from 1970 the last microseconds may
// not survive (near the decoder's bound of 9.2e12 ms a double's step is 2 µs), which nothing
// that reads these depends on.
bool same(const AccountDevice& a, const AccountDevice& b) {
  auto near = [](WallClock::time_point x, WallClock::time_point y) {
    return std::chrono::abs(x - y) <= std::chrono::microseconds(4);
  };
  return a.id == b.id && a.name == b.name && a.kind == b.kind && a.online == b.online &&
         near(a.createdAt, b.createdAt) && a.lastSeenAt.has_value() == b.lastSeenAt.has_value() &&
         (!a.lastSeenAt || near(*a.lastSeenAt, *b.lastSeenAt));
}

template <typename T>
void checkRoundTrip(const T& value) {
  auto json = JsonCoding::parse(JsonCoding::dump(value.toJson()));
  OMBREL_FUZZ_CHECK(json.has_value(), "an encoded value is not JSON");
  auto again = T::fromJson(*json);
  OMBREL_FUZZ_CHECK(again.has_value(), "an encoded value does not decode");
  OMBREL_FUZZ_CHECK(same(*again, value), "an encoded value decodes differently");
}

// Records that arrive inside another document (pairing, the account API) are read from a
// parsed document, as their callers do.
template <typename T>
void viaJson(Input bytes) {
  auto json = JsonCoding::parse(bytes);
  if (!json) return;
  if (auto value = T::fromJson(*json)) checkRoundTrip(*value);
}

const std::map<std::string_view, std::function<void(Input)>>& kinds() {
  static const std::map<std::string_view, std::function<void(Input)>> all = {
      {"peer-message",
       [](Input b) {
         if (auto m = PeerMessage::decode(b)) {
           auto again = PeerMessage::decode(m->encode());
           OMBREL_FUZZ_CHECK(again && *again == *m, "peer message does not survive encoding");
         }
       }},
      {"frame",
       [](Input b) {
         if (auto f = IncomingFrame::decode(b)) {
           auto again = IncomingFrame::decode(JsonCoding::dumpBytes(f->toJson()));
           OMBREL_FUZZ_CHECK(again && *again == *f, "frame does not survive encoding");
         }
       }},
      {"remote-input",
       [](Input b) {
         if (auto input = ChannelCoding::decodeRemoteInput(b)) {
           auto again = ChannelCoding::decodeRemoteInput(ChannelCoding::encode(*input));
           OMBREL_FUZZ_CHECK(again && *again == *input, "remote input does not survive encoding");
         }
       }},
      {"host-event",
       [](Input b) {
         if (auto event = ChannelCoding::decodeHostEvent(b)) {
           auto again = ChannelCoding::decodeHostEvent(ChannelCoding::encode(*event));
           OMBREL_FUZZ_CHECK(again && *again == *event, "host event does not survive encoding");
         }
       }},
      {"pair-request", viaJson<PairRequest>},
      {"pair-result", viaJson<PairResult>},
      {"device-info", viaJson<DeviceInfo>},
      {"account-device", viaJson<AccountDevice>},
  };
  return all;
}

const std::function<void(Input)>* decodeKind = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view name = (*argv)[0];
  name.remove_prefix(std::min(name.size(), name.rfind('/') + 1));
  auto kind = kinds().find(name.substr(std::min(name.size(), std::string_view("fuzz-").size())));
  if (!name.starts_with("fuzz-") || kind == kinds().end()) {
    std::fprintf(stderr, "%s: the name must be fuzz-KIND for a wire kind\n", (*argv)[0]);
    std::exit(2);
  }
  decodeKind = &kind->second;
  (void)argc;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (*decodeKind)(Input(data, size));
  return 0;
}
