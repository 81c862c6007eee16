#include "TovrandKit/Protocol/PeerMessage.h"

#include "TovrandKit/Protocol/CaseTable.h"

namespace ombrel {
namespace {

using namespace JsonCoding;
using M = PeerMessage;

constexpr CaseTable<PeerMessage> kMessageCases{
    CaseRow<M::ConnectRequest>{"connectRequest",
                               [](const Json& body) -> Decoded<M::ConnectRequest> {
                                 OMBREL_TRY(sessionId, string(body, "sessionId"));
                                 OMBREL_TRY(mode, kSessionModeNames.member(body, "mode"));
                                 return M::ConnectRequest{std::move(sessionId), mode};
                               },
                               [](const M::ConnectRequest& m) -> Json {
                                 return {{"sessionId", m.sessionId}, {"mode", toString(m.mode)}};
                               },
                               "connect_request"},
    CaseRow<M::ConnectAccepted>{"connectAccepted",
                                [](const Json& body) -> Decoded<M::ConnectAccepted> {
                                  OMBREL_TRY(sessionId, string(body, "sessionId"));
                                  OMBREL_TRY(locked, boolean(body, "locked"));
                                  return M::ConnectAccepted{std::move(sessionId), locked};
                                },
                                [](const M::ConnectAccepted& m) -> Json {
                                  return {{"sessionId", m.sessionId}, {"locked", m.locked}};
                                },
                                "connect_accepted"},
    CaseRow<M::ConnectDenied>{"connectDenied",
                              [](const Json& body) -> Decoded<M::ConnectDenied> {
                                OMBREL_TRY(sessionId, string(body, "sessionId"));
                                OMBREL_TRY(reason, kDenyReasonNames.member(body, "reason"));
                                return M::ConnectDenied{std::move(sessionId), reason};
                              },
                              [](const M::ConnectDenied& m) -> Json {
                                return {{"sessionId", m.sessionId}, {"reason", toString(m.reason)}};
                              },
                              "connect_denied"},
    CaseRow<M::SdpOffer>{"sdpOffer",
                         [](const Json& body) -> Decoded<M::SdpOffer> {
                           OMBREL_TRY(sessionId, string(body, "sessionId"));
                           OMBREL_TRY(sdp, string(body, "sdp"));
                           return M::SdpOffer{std::move(sessionId), std::move(sdp)};
                         },
                         [](const M::SdpOffer& m) -> Json {
                           return {{"sessionId", m.sessionId}, {"sdp", m.sdp}};
                         },
                         "sdp_offer"},
    CaseRow<M::SdpAnswer>{"sdpAnswer",
                          [](const Json& body) -> Decoded<M::SdpAnswer> {
                            OMBREL_TRY(sessionId, string(body, "sessionId"));
                            OMBREL_TRY(sdp, string(body, "sdp"));
                            return M::SdpAnswer{std::move(sessionId), std::move(sdp)};
                          },
                          [](const M::SdpAnswer& m) -> Json {
                            return {{"sessionId", m.sessionId}, {"sdp", m.sdp}};
                          },
                          "sdp_answer"},
    CaseRow<M::IceCandidate>{
        "iceCandidate",
        [](const Json& body) -> Decoded<M::IceCandidate> {
          OMBREL_TRY(sessionId, string(body, "sessionId"));
          OMBREL_TRY(candidateJson, objectMember(body, "candidate"));
          OMBREL_TRY(candidate, IceCandidateInfo::fromJson(*candidateJson));
          return M::IceCandidate{std::move(sessionId), std::move(candidate)};
        },
        [](const M::IceCandidate& m) -> Json {
          return {{"sessionId", m.sessionId}, {"candidate", m.candidate.toJson()}};
        },
        "ice_candidate"},
    CaseRow<M::SessionEnd>{"sessionEnd",
                           [](const Json& body) -> Decoded<M::SessionEnd> {
                             OMBREL_TRY(sessionId, string(body, "sessionId"));
                             OMBREL_TRY(reason, kEndReasonNames.member(body, "reason"));
                             return M::SessionEnd{std::move(sessionId), reason};
                           },
                           [](const M::SessionEnd& m) -> Json {
                             return {{"sessionId", m.sessionId}, {"reason", toString(m.reason)}};
                           },
                           "session_end"},
};
static_assert(CaseCoding::namesAreDistinct<PeerMessage>(kMessageCases));
static_assert(CaseCoding::wireTypesAreDistinct<PeerMessage>(kMessageCases));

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
  return CaseCoding::wireType(kMessageCases, *this);
}

Json PeerMessage::toJson() const {
  return CaseCoding::write(kMessageCases, *this);
}

Bytes PeerMessage::encode() const {
  return JsonCoding::dumpBytes(toJson());
}

Decoded<PeerMessage> PeerMessage::fromJson(const Json& json) {
  return CaseCoding::read<PeerMessage>(kMessageCases, json);
}

Decoded<PeerMessage> PeerMessage::decode(std::span<const std::uint8_t> bytes) {
  OMBREL_TRY(json, JsonCoding::parse(bytes));
  return fromJson(json);
}

}  // namespace ombrel
