#include "TovrandKit/Protocol/PairRequest.h"
#include "TovrandKit/Protocol/PairResult.h"

namespace ombrel {

Json PairRequest::toJson() const {
  return {{"macId", macId}, {"remote", remote.toJson()}, {"proof", Base64::encode(proof)}};
}

Decoded<PairRequest> PairRequest::fromJson(const Json& json) {
  OMBREL_TRY(macId, JsonCoding::string(json, "macId"));
  OMBREL_TRY(remoteJson, JsonCoding::objectMember(json, "remote"));
  OMBREL_TRY(remote, DeviceInfo::fromJson(*remoteJson));
  OMBREL_TRY(proof, JsonCoding::base64(json, "proof"));
  return PairRequest{std::move(macId), std::move(remote), std::move(proof)};
}

Json PairResult::toJson() const {
  return {{"macId", macId},
          {"remoteId", remoteId},
          {"approved", approved},
          {"macPublicKey", macPublicKey},
          {"signature", Base64::encode(signature)}};
}

Decoded<PairResult> PairResult::fromJson(const Json& json) {
  OMBREL_TRY(macId, JsonCoding::string(json, "macId"));
  OMBREL_TRY(remoteId, JsonCoding::string(json, "remoteId"));
  OMBREL_TRY(approved, JsonCoding::boolean(json, "approved"));
  OMBREL_TRY(macPublicKey, JsonCoding::string(json, "macPublicKey"));
  OMBREL_TRY(signature, JsonCoding::base64(json, "signature"));
  return PairResult{std::move(macId), std::move(remoteId), approved, std::move(macPublicKey),
                    std::move(signature)};
}

}  // namespace ombrel
