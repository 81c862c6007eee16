#include "TovrandKit/Protocol/ChannelCoding.h"

#include <algorithm>
#include <cstdlib>

namespace ombrel {
namespace {

using namespace JsonCoding;

constexpr std::array<std::string_view, 11> kInputCases = {
    "moveTo",   "moveBy", "button",        "click",        "scroll",    "key",
    "keyPress", "text",   "selectDisplay", "setFrameRate", "releaseAll"};
constexpr std::array<std::string_view, 3> kEventCases = {"hello", "displayChanged", "locked"};

struct InputWriter {
  Json operator()(const RemoteInput::MoveTo& m) const { return {{"x", m.x}, {"y", m.y}}; }
  Json operator()(const RemoteInput::MoveBy& m) const { return {{"dx", m.dx}, {"dy", m.dy}}; }
  Json operator()(const RemoteInput::Button& m) const {
    return {{"_0", toString(m.button)}, {"down", m.down}};
  }
  Json operator()(const RemoteInput::Click& m) const {
    return {{"_0", toString(m.button)}, {"count", m.count}};
  }
  Json operator()(const RemoteInput::Scroll& m) const { return {{"dx", m.dx}, {"dy", m.dy}}; }
  Json operator()(const RemoteInput::Key& m) const { return {{"code", m.code}, {"down", m.down}}; }
  Json operator()(const RemoteInput::KeyPress& m) const {
    return {{"code", m.code}, {"modifiers", m.modifiers.rawValue}};
  }
  Json operator()(const RemoteInput::Text& m) const { return {{"_0", m.text}}; }
  Json operator()(const RemoteInput::SelectDisplay& m) const { return {{"_0", m.displayId}}; }
  Json operator()(const RemoteInput::SetFrameRate& m) const { return {{"_0", m.rate}}; }
  Json operator()(const RemoteInput::ReleaseAll&) const { return Json::object(); }
};

Decoded<RemoteInput> readInput(std::size_t index, const Json& body) {
  switch (index) {
    case 0: {
      OMBREL_TRY(x, number(body, "x"));
      OMBREL_TRY(y, number(body, "y"));
      return RemoteInput::MoveTo{x, y};
    }
    case 1: {
      OMBREL_TRY(dx, number(body, "dx"));
      OMBREL_TRY(dy, number(body, "dy"));
      return RemoteInput::MoveBy{dx, dy};
    }
    case 2: {
      OMBREL_TRY(button, kMouseButtonNames.member(body, "_0"));
      OMBREL_TRY(down, boolean(body, "down"));
      return RemoteInput::Button{button, down};
    }
    case 3: {
      OMBREL_TRY(button, kMouseButtonNames.member(body, "_0"));
      OMBREL_TRY(count, integer<std::int64_t>(body, "count"));
      return RemoteInput::Click{button, count};
    }
    case 4: {
      OMBREL_TRY(dx, number(body, "dx"));
      OMBREL_TRY(dy, number(body, "dy"));
      return RemoteInput::Scroll{dx, dy};
    }
    case 5: {
      OMBREL_TRY(code, integer<std::uint16_t>(body, "code"));
      OMBREL_TRY(down, boolean(body, "down"));
      return RemoteInput::Key{code, down};
    }
    case 6: {
      OMBREL_TRY(code, integer<std::uint16_t>(body, "code"));
      OMBREL_TRY(modifiers, integer<std::int64_t>(body, "modifiers"));
      return RemoteInput::KeyPress{code, KeyModifiers{modifiers}};
    }
    case 7: {
      OMBREL_TRY(text, string(body, "_0"));
      return RemoteInput::Text{std::move(text)};
    }
    case 8: {
      OMBREL_TRY(id, integer<std::uint32_t>(body, "_0"));
      return RemoteInput::SelectDisplay{id};
    }
    case 9: {
      OMBREL_TRY(rate, integer<std::int64_t>(body, "_0"));
      return RemoteInput::SetFrameRate{rate};
    }
    default:
      return RemoteInput::ReleaseAll{};
  }
}

struct EventWriter {
  Json operator()(const HostEvent::Hello& m) const {
    Json displays = Json::array();
    for (const auto& d : m.displays) displays.push_back(d.toJson());
    return {{"displays", std::move(displays)},
            {"displayId", m.displayId},
            {"frameRate", m.frameRate},
            {"locked", m.locked}};
  }
  Json operator()(const HostEvent::DisplayChanged& m) const { return {{"_0", m.displayId}}; }
  Json operator()(const HostEvent::Locked& m) const { return {{"_0", m.locked}}; }
};

Decoded<HostEvent> readEvent(std::size_t index, const Json& body) {
  switch (index) {
    case 0: {
      OMBREL_TRY(list, member(body, "displays"));
      if (!list->is_array()) return std::unexpected(error("displays", "expected an array"));
      HostEvent::Hello hello;
      for (const auto& entry : *list) {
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
    }
    case 1: {
      OMBREL_TRY(id, integer<std::uint32_t>(body, "_0"));
      return HostEvent::DisplayChanged{id};
    }
    default: {
      OMBREL_TRY(locked, boolean(body, "_0"));
      return HostEvent::Locked{locked};
    }
  }
}

template <typename T, std::size_t N, typename Reader>
Decoded<T> readCases(const Json& json, const std::array<std::string_view, N>& cases, Reader read) {
  OMBREL_TRY(found, singleCase(json, cases));
  if (!found.value->is_object()) {
    return std::unexpected(error(cases[found.index], "expected an object"));
  }
  return read(found.index, *found.value);
}

}  // namespace

Json DisplayInfo::toJson() const {
  return {{"id", id}, {"name", name}, {"width", width}, {"height", height}};
}

Decoded<DisplayInfo> DisplayInfo::fromJson(const Json& json) {
  OMBREL_TRY(id, integer<std::uint32_t>(json, "id"));
  OMBREL_TRY(name, string(json, "name"));
  OMBREL_TRY(width, integer<std::int64_t>(json, "width"));
  OMBREL_TRY(height, integer<std::int64_t>(json, "height"));
  return DisplayInfo{id, std::move(name), width, height};
}

Json RemoteInput::toJson() const {
  return caseObject(kInputCases.at(value.index()), std::visit(InputWriter{}, value));
}

Decoded<RemoteInput> RemoteInput::fromJson(const Json& json) {
  return readCases<RemoteInput>(json, kInputCases, readInput);
}

Json HostEvent::toJson() const {
  return caseObject(kEventCases.at(value.index()), std::visit(EventWriter{}, value));
}

Decoded<HostEvent> HostEvent::fromJson(const Json& json) {
  return readCases<HostEvent>(json, kEventCases, readEvent);
}

namespace ChannelCoding {

Bytes encode(const RemoteInput& input) {
  return dumpBytes(input.toJson());
}

Bytes encode(const HostEvent& event) {
  return dumpBytes(event.toJson());
}

std::optional<RemoteInput> decodeRemoteInput(std::span<const std::uint8_t> bytes) {
  auto json = parse(bytes);
  if (!json) return std::nullopt;
  auto input = RemoteInput::fromJson(*json);
  if (!input) return std::nullopt;
  return std::move(*input);
}

std::optional<HostEvent> decodeHostEvent(std::span<const std::uint8_t> bytes) {
  auto json = parse(bytes);
  if (!json) return std::nullopt;
  auto event = HostEvent::fromJson(*json);
  if (!event) return std::nullopt;
  return std::move(*event);
}

int snapFrameRate(std::int64_t requested) {
  auto clamped = std::clamp<std::int64_t>(requested, 0, 1000);
  int best = frameRates[0];
  for (int rate : frameRates) {
    if (std::llabs(rate - clamped) < std::llabs(best - clamped)) best = rate;
  }
  return best;
}

}  // namespace ChannelCoding
}  // namespace ombrel
