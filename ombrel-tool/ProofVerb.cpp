// proof --secret B64URL --mac ID: prints, in base64, the pairing proof of the phone whose
// DeviceInfo JSON is on standard input.
#include <cstdio>

#include "TovrandKit/Pairing/PairingProof.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

int proof(Args args) {
  const std::string* secretText = option(args, "--secret");
  const std::string* mac = option(args, "--mac");
  if (!secretText || !mac) return fail("proof: --secret and --mac are required");
  auto secret = Base64::decodeURL(*secretText);
  if (!secret || secret->size() != 32) return fail("proof: --secret is not 32 bytes of base64url");
  auto json = JsonCoding::parse(readStandardInput());
  if (!json) return fail("proof: " + json.error().reason);
  auto remote = DeviceInfo::fromJson(*json);
  if (!remote) return fail("proof: " + remote.error().reason);
  std::printf("%s\n", Base64::encode(PairingProof::makeProof(*secret, *mac, *remote)).c_str());
  return 0;
}

}  // namespace

OMBREL_VERB("proof", "proof --secret B64URL --mac ID  (the phone's DeviceInfo JSON on stdin)",
            proof);

}  // namespace ombrel::tool
