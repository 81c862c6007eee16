#include "TovrandKit/Protocol/PeerMessage.h"

#include <array>

namespace ombrel {
namespace {

constexpr std::array<std::string_view, 7> kCaseNames = {
    "connectRequest", "connectAccepted", "connectDenied", "sdpOffer",
    "sdpAnswer",      "iceCandidate",    "sessionEnd"};

constexpr std::array<std::string_view, 7> kWireTypes = {
    "connect_request", "connect_accepted", "connect_denied", "sdp_offer",
    "sdp_answer",      "ice_candidate",    "session_end"};

struct Writer {
  Json operator()(const PeerMessage::ConnectRequest& m) const {
    return {{"sessionId", m.sessionId}, {"mode", toString(m.mode)}};
  }
  Json operator()(const PeerMessage::ConnectAccepted& m) const {
    return {{"sessionId", m.sessionId}, {"locked", m.locked}};
  }
  Json operator()(const PeerMessage::ConnectDenied& m) const {
    return {{"sessionId", m.sessionId}, {"reason", toString(m.reason)}};
  }
  Json operator()(const PeerMessage::SdpOffer& m) const {
    return {{"sessionId", m.sessionId}, {"sdp", m.sdp}};
  }
  Json operator()(const PeerMessage::SdpAnswer& m) const {
    return {{"sessionId", m.sessionId}, {"sdp", m.sdp}};
  }
  Json operator()(const PeerMessage::IceCandidate& m) const {
    return {{"sessionId", m.sessionId}, {"candidate", m.candidate.toJson()}};
  }
  Json operator()(const PeerMessage::SessionEnd& m) const {
    return {{"sessionId", m.sessionId}, {"reason", toString(m.reason)}};
  }
};

Decoded<PeerMessage> readCase(std::size_t index, const Json& body) {
  using namespace JsonCoding;
  OMBREL_TRY(sessionId, string(body, "sessionId"));
  switch (index) {
    case 0: {
      OMBREL_TRY(mode, kSessionModeNames.member(body, "mode"));
      return PeerMessage::ConnectRequest{std::move(sessionId), mode};
    }
    case 1: {
      OMBREL_TRY(locked, boolean(body, "locked"));
      return PeerMessage::ConnectAccepted{std::move(sessionId), locked};
    }
    case 2: {
      OMBREL_TRY(reason, kDenyReasonNames.member(body, "reason"));
      return PeerMessage::ConnectDenied{std::move(sessionId), reason};
    }
    case 3: {
      OMBREL_TRY(sdp, string(body, "sdp"));
      return PeerMessage::SdpOffer{std::move(sessionId), std::move(sdp)};
    }
    case 4: {
      OMBREL_TRY(sdp, string(body, "sdp"));
      return PeerMessage::SdpAnswer{std::move(sessionId), std::move(sdp)};
    }
    case 5: {
      OMBREL_TRY(candidateJson, objectMember(body, "candidate"));
      OMBREL_TRY(candidate, IceCandidateInfo::fromJson(*candidateJson));
      return PeerMessage::IceCandidate{std::move(sessionId), std::move(candidate)};
    }
    default: {
      OMBREL_TRY(reason, kEndReasonNames.member(body, "reason"));
      return PeerMessage::SessionEnd{std::move(sessionId), reason};
    }
  }
}

}  // namespace

Json IceCandidateInfo::toJson() const {
  Json json = {{"sdp", sdp}};
  if (sdpMid) json["sdpMid"] = *sdpMid;
  json["sdpMLineIndex"] = sdpMLineIndex;
  return json;
}

Decoded<IceCandidateInfo> IceCandidateInfo::fromJson(const Json& json) {
  OMBREL_TRY(sdp, JsonCoding::string(json, "sdp"));
  OMBREL_TRY(sdpMid, JsonCoding::optionalString(json, "sdpMid"));
  OMBREL_TRY(index, JsonCoding::integer<std::int32_t>(json, "sdpMLineIndex"));
  return IceCandidateInfo{std::move(sdp), std::move(sdpMid), index};
}

const std::string& PeerMessage::sessionId() const {
  return std::visit([](const auto& m) -> const std::string& { return m.sessionId; }, value);
}

std::string_view PeerMessage::wireType() const {
  return kWireTypes.at(value.index());
}

Json PeerMessage::toJson() const {
  return JsonCoding::caseObject(kCaseNames.at(value.index()), std::visit(Writer{}, value));
}

Bytes PeerMessage::encode() const {
  return JsonCoding::dumpBytes(toJson());
}

Decoded<PeerMessage> PeerMessage::fromJson(const Json& json) {
  OMBREL_TRY(found, JsonCoding::singleCase(json, kCaseNames));
  if (!found.value->is_object()) {
    return std::unexpected(JsonCoding::error(kCaseNames[found.index], "expected an object"));
  }
  return readCase(found.index, *found.value);
}

Decoded<PeerMessage> PeerMessage::decode(std::span<const std::uint8_t> bytes) {
  OMBREL_TRY(json, JsonCoding::parse(bytes));
  return fromJson(json);
}

}  // namespace ombrel
