#include "TovrandKit/Protocol/IncomingFrame.h"
#include "TovrandKit/Protocol/OutgoingEnvelope.h"

namespace ombrel {
namespace {

constexpr JsonCoding::ParseOptions kBareValue{.allowBareValue = true};

Decoded<IncomingFrame> serverFrame(const Json& json, const std::string& type) {
  using namespace JsonCoding;
  if (type == "presence_snapshot") {
    OMBREL_TRY(online, member(json, "online"));
    if (!online->is_array()) return std::unexpected(error("online", "expected an array"));
    IncomingFrame::PresenceSnapshot snapshot;
    snapshot.online.reserve(online->size());
    for (const auto& id : *online) {
      OMBREL_TRY(text, asString(id, "online"));
      snapshot.online.push_back(std::move(text));
    }
    return snapshot;
  }
  if (type == "presence") {
    OMBREL_TRY(deviceId, string(json, "deviceId"));
    OMBREL_TRY(online, boolean(json, "online"));
    return IncomingFrame::Presence{std::move(deviceId), online};
  }
  if (type == "error") {
    OMBREL_TRY(code, string(json, "code"));
    return IncomingFrame::Error{std::move(code)};
  }
  return std::unexpected(error("type", "unknown frame type"));
}

}  // namespace

Decoded<Bytes> OutgoingEnvelope::encode() const {
  OMBREL_TRY(parsed, JsonCoding::parse(payload, kBareValue));
  Json frame = {{"to", to}, {"type", type}, {"payload", std::move(parsed)}};
  return JsonCoding::dumpBytes(frame);
}

Decoded<IncomingFrame> IncomingFrame::decode(std::span<const std::uint8_t> bytes) {
  OMBREL_TRY(json, JsonCoding::parse(bytes));
  return fromJson(json);
}

Decoded<IncomingFrame> IncomingFrame::fromJson(const Json& json) {
  using namespace JsonCoding;
  if (!json.is_object()) return std::unexpected(error("", "frame is not an object"));
  OMBREL_TRY(type, string(json, "type"));
  if (auto from = json.find("from"); from != json.end() && from->is_string()) {
    const Json* payload = optionalMember(json, "payload");
    return Message{from->get<std::string>(), std::move(type),
                   dumpBytes(payload ? *payload : Json(nullptr))};
  }
  return serverFrame(json, type);
}

Json IncomingFrame::toJson() const {
  struct Writer {
    Json operator()(const Message& m) const {
      auto payload = JsonCoding::parse(m.payload, kBareValue);
      return {{"from", m.from}, {"type", m.type}, {"payload", payload ? *payload : Json(nullptr)}};
    }
    Json operator()(const PresenceSnapshot& m) const {
      return {{"type", "presence_snapshot"}, {"online", m.online}};
    }
    Json operator()(const Presence& m) const {
      return {{"type", "presence"}, {"deviceId", m.deviceId}, {"online", m.online}};
    }
    Json operator()(const Error& m) const { return {{"type", "error"}, {"code", m.code}}; }
  };
  return std::visit(Writer{}, value);
}

}  // namespace ombrel
