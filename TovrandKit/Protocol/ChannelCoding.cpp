/*
 * Translates remote input and host events to and from the JSON bytes sent over a channel. Two
 * constexpr tables hold a row per case with its name, reader and writer; CaseCoding picks the row
 * by the variant's type when writing and by the case name found when reading. encode goes from
 * struct through toJson to bytes, and the decode functions run the same path backwards, giving
 * nothing at the first step that fails. snapFrameRate stands apart and maps a requested rate to an
 * offered one.
 */
#include "TovrandKit/Protocol/ChannelCoding.h"

#include <algorithm>
#include <cstdlib>

#include "TovrandKit/Protocol/CaseTable.h"

namespace ombrel {
namespace {

using namespace JsonCoding;

using R = RemoteInput;
using E = HostEvent;

// Rows must follow the order of RemoteInput's variant, since the table is a tuple typed by it. The
// lambdas become plain function pointers, so they cannot capture anything. Each row's reader and
// writer share their member names by hand: a name changed in one must be changed in the other, and
// in the peer.
constexpr CaseTable<RemoteInput> kInputCases{
    CaseRow<R::MoveTo>{"moveTo",
                       [](const Json& body) -> Decoded<R::MoveTo> {
                         // Receives only the inner object: for {"moveTo":{"x":1,"y":2}} the body
                         // is {"x":1,"y":2}.
                         OMBREL_TRY(x, number(body, "x"));
                         OMBREL_TRY(y, number(body, "y"));
                         return R::MoveTo{x, y};
                       },
                       [](const R::MoveTo& m) -> Json {
                         return {{"x", m.x}, {"y", m.y}};
                       }},
    CaseRow<R::MoveBy>{"moveBy",
                       [](const Json& body) -> Decoded<R::MoveBy> {
                         OMBREL_TRY(dx, number(body, "dx"));
                         OMBREL_TRY(dy, number(body, "dy"));
                         return R::MoveBy{dx, dy};
                       },
                       [](const R::MoveBy& m) -> Json {
                         return {{"dx", m.dx}, {"dy", m.dy}};
                       }},
    CaseRow<R::Button>{"button",
                       [](const Json& body) -> Decoded<R::Button> {
                         // "_0" is the wire name of a payload value that has no label of its own.
                         // The button travels as a name, so kMouseButtonNames and toString have to
                         // agree for it to survive a round trip.
                         OMBREL_TRY(button, kMouseButtonNames.member(body, "_0"));
                         OMBREL_TRY(down, boolean(body, "down"));
                         return R::Button{button, down};
                       },
                       [](const R::Button& m) -> Json {
                         return {{"_0", toString(m.button)}, {"down", m.down}};
                       }},
    CaseRow<R::Click>{"click",
                      [](const Json& body) -> Decoded<R::Click> {
                        OMBREL_TRY(button, kMouseButtonNames.member(body, "_0"));
                        OMBREL_TRY(count, integer<std::int64_t>(body, "count"));
                        return R::Click{button, count};
                      },
                      [](const R::Click& m) -> Json {
                        return {{"_0", toString(m.button)}, {"count", m.count}};
                      }},
    CaseRow<R::Scroll>{"scroll",
                       [](const Json& body) -> Decoded<R::Scroll> {
                         // Same body as moveBy; the case name alone tells a scroll from a pointer
                         // move.
                         OMBREL_TRY(dx, number(body, "dx"));
                         OMBREL_TRY(dy, number(body, "dy"));
                         return R::Scroll{dx, dy};
                       },
                       [](const R::Scroll& m) -> Json {
                         return {{"dx", m.dx}, {"dy", m.dy}};
                       }},
    CaseRow<R::Key>{"key",
                    [](const Json& body) -> Decoded<R::Key> {
                      OMBREL_TRY(code, integer<std::uint16_t>(body, "code"));
                      OMBREL_TRY(down, boolean(body, "down"));
                      return R::Key{code, down};
                    },
                    [](const R::Key& m) -> Json {
                      return {{"code", m.code}, {"down", m.down}};
                    }},
    CaseRow<R::KeyPress>{"keyPress",
                         [](const Json& body) -> Decoded<R::KeyPress> {
                           OMBREL_TRY(code, integer<std::uint16_t>(body, "code"));
                           OMBREL_TRY(modifiers, integer<std::int64_t>(body, "modifiers"));
                           // The number is wrapped as it arrives and no bit is filtered in this
                           // row; the writer sends rawValue back out.
                           return R::KeyPress{code, KeyModifiers{modifiers}};
                         },
                         [](const R::KeyPress& m) -> Json {
                           return {{"code", m.code}, {"modifiers", m.modifiers.rawValue}};
                         }},
    CaseRow<R::Text>{"text",
                     [](const Json& body) -> Decoded<R::Text> {
                       OMBREL_TRY(text, string(body, "_0"));
                       return R::Text{std::move(text)};
                     },
                     [](const R::Text& m) -> Json {
                       // The double braces make an object with one member. With a single pair of
                       // braces the same two values would become a two-element array, which the
                       // reader does not accept.
                       return {{"_0", m.text}};
                     }},
    CaseRow<R::SelectDisplay>{"selectDisplay",
                              [](const Json& body) -> Decoded<R::SelectDisplay> {
                                OMBREL_TRY(id, integer<std::uint32_t>(body, "_0"));
                                // The id is not compared with the displays announced in hello;
                                // whoever handles the input has to look it up.
                                return R::SelectDisplay{id};
                              },
                              [](const R::SelectDisplay& m) -> Json {
                                return {{"_0", m.displayId}};
                              }},
    CaseRow<R::SetFrameRate>{"setFrameRate",
                             [](const Json& body) -> Decoded<R::SetFrameRate> {
                               OMBREL_TRY(rate, integer<std::int64_t>(body, "_0"));
                               // Carried as requested. Choosing one of the offered rates is the
                               // job of snapFrameRate, which decoding does not call.
                               return R::SetFrameRate{rate};
                             },
                             [](const R::SetFrameRate& m) -> Json {
                               return {{"_0", m.rate}};
                             }},
    CaseRow<R::ReleaseAll>{"releaseAll",
                           [](const Json&) -> Decoded<R::ReleaseAll> { return R::ReleaseAll{}; },
                           [](const R::ReleaseAll&) -> Json { return Json::object(); }},
};
// Stops the build on an empty or repeated case name. Reading finds a row by its name, so two rows
// with the same one could not be told apart.
static_assert(CaseCoding::namesAreDistinct<RemoteInput>(kInputCases));

// Works like the table above, with rows in the order of HostEvent's variant.
constexpr CaseTable<HostEvent> kEventCases{
    CaseRow<E::Hello>{"hello",
                      [](const Json& body) -> Decoded<E::Hello> {
                        // list is a pointer into body, so it is valid only while the parsed JSON
                        // lives; the entries are copied out below.
                        OMBREL_TRY(list, member(body, "displays"));
                        if (!list->is_array()) {
                          return std::unexpected(error("displays", "expected an array"));
                        }
                        E::Hello hello;
                        for (const auto& entry : *list) {
                          // One display that cannot be read fails the whole hello, so a receiver
                          // never gets a shortened list without knowing.
                          OMBREL_TRY(display, DisplayInfo::fromJson(entry));
                          hello.displays.push_back(std::move(display));
                        }
                        OMBREL_TRY(displayId, integer<std::uint32_t>(body, "displayId"));
                        OMBREL_TRY(frameRate, integer<std::int64_t>(body, "frameRate"));
                        OMBREL_TRY(locked, boolean(body, "locked"));
                        hello.displayId = displayId;
                        hello.frameRate = frameRate;
                        hello.locked = locked;
                        return hello;
                      },
                      [](const E::Hello& m) -> Json {
                        // Starting from an explicit array makes an empty list come out as [],
                        // which the reader's is_array check needs; a default Json value would be
                        // null.
                        Json displays = Json::array();
                        for (const auto& d : m.displays) displays.push_back(d.toJson());
                        return {{"displays", std::move(displays)},
                                {"displayId", m.displayId},
                                {"frameRate", m.frameRate},
                                {"locked", m.locked}};
                      }},
    CaseRow<E::DisplayChanged>{"displayChanged",
                               [](const Json& body) -> Decoded<E::DisplayChanged> {
                                 OMBREL_TRY(id, integer<std::uint32_t>(body, "_0"));
                                 return E::DisplayChanged{id};
                               },
                               [](const E::DisplayChanged& m) -> Json {
                                 return {{"_0", m.displayId}};
                               }},
    CaseRow<E::Locked>{"locked",
                       [](const Json& body) -> Decoded<E::Locked> {
                         // The flag sits under "_0" here but under "locked" in hello, which
                         // carries it along with the other starting values.
                         OMBREL_TRY(locked, boolean(body, "_0"));
                         return E::Locked{locked};
                       },
                       [](const E::Locked& m) -> Json {
                         return {{"_0", m.locked}};
                       }},
};
static_assert(CaseCoding::namesAreDistinct<HostEvent>(kEventCases));

}  // namespace

Json DisplayInfo::toJson() const {
  return {{"id", id}, {"name", name}, {"width", width}, {"height", height}};
}

// Displays are plain objects without a case name around them, so they are read member by member
// and need no table. All four members are required.
Decoded<DisplayInfo> DisplayInfo::fromJson(const Json& json) {
  OMBREL_TRY(id, integer<std::uint32_t>(json, "id"));
  OMBREL_TRY(name, string(json, "name"));
  OMBREL_TRY(width, integer<std::int64_t>(json, "width"));
  OMBREL_TRY(height, integer<std::int64_t>(json, "height"));
  return DisplayInfo{id, std::move(name), width, height};
}

Json RemoteInput::toJson() const {
  return CaseCoding::write(kInputCases, *this);
}

Decoded<RemoteInput> RemoteInput::fromJson(const Json& json) {
  return CaseCoding::read<RemoteInput>(kInputCases, json);
}

Json HostEvent::toJson() const {
  return CaseCoding::write(kEventCases, *this);
}

Decoded<HostEvent> HostEvent::fromJson(const Json& json) {
  return CaseCoding::read<HostEvent>(kEventCases, json);
}

namespace ChannelCoding {

// A Key with code 36 and down true becomes {"key":{"code":36,"down":true}}.
Bytes encode(const RemoteInput& input) {
  return dumpBytes(input.toJson());
}

Bytes encode(const HostEvent& event) {
  return dumpBytes(event.toJson());
}

// Bytes that are not JSON and JSON that is not a known input both end as nullopt; the reason is
// dropped, so a caller cannot tell them apart.
std::optional<RemoteInput> decodeRemoteInput(std::span<const std::uint8_t> bytes) {
  auto json = parse(bytes);
  if (!json) return std::nullopt;
  auto input = RemoteInput::fromJson(*json);
  if (!input) return std::nullopt;
  // Moves the value out of the decoded result, which spares a copy of the string in a text input.
  return std::move(*input);
}

std::optional<HostEvent> decodeHostEvent(std::span<const std::uint8_t> bytes) {
  auto json = parse(bytes);
  if (!json) return std::nullopt;
  auto event = HostEvent::fromJson(*json);
  if (!event) return std::nullopt;
  return std::move(*event);
}

// Returns the offered rate nearest to the request. If the rates were 30 and 60, a request of 50
// would give 60, being 10 away rather than 20. A tie keeps the one listed first, because the
// comparison is strict: 45 would give 30 in that order.
int snapFrameRate(std::int64_t requested) {
  // Limits the request before any subtraction, since taking the lowest 64-bit value from a rate
  // would overflow. A request of -5 counts as 0 and one of 5000 as 1000.
  auto clamped = std::clamp<std::int64_t>(requested, 0, 1000);
  // Needs at least one entry in frameRates; starting from a listed rate means the result is a
  // listed one too.
  int best = frameRates[0];
  for (int rate : frameRates) {
    if (std::llabs(rate - clamped) < std::llabs(best - clamped)) best = rate;
  }
  return best;
}

}  // namespace ChannelCoding
}  // namespace ombrel
