// verify-result --link URL --remote JSON: prints true or false for the PairResult JSON on
// standard input, checked as the phone described by --remote would.
#include <cstdio>

#include "TovrandKit/Pairing/PairingProof.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

int verifyResult(Args args) {
  const std::string* linkText = option(args, "--link");
  const std::string* remoteText = option(args, "--remote");
  if (!linkText || !remoteText) return fail("verify-result: --link and --remote are required");
  auto link = PairingLink::parse(*linkText);
  if (!link) return fail("verify-result: --link is not a pairing link");
  auto remoteJson = JsonCoding::parse(*remoteText);
  if (!remoteJson) return fail("verify-result: --remote: " + remoteJson.error().reason);
  auto remote = DeviceInfo::fromJson(*remoteJson);
  if (!remote) return fail("verify-result: --remote: " + remote.error().reason);
  auto resultJson = JsonCoding::parse(readStandardInput());
  if (!resultJson) return fail("verify-result: " + resultJson.error().reason);
  auto result = PairResult::fromJson(*resultJson);
  if (!result) return fail("verify-result: " + result.error().reason);
  std::printf("%s\n", PairingProof::verifyResult(*link, *remote, *result) ? "true" : "false");
  return 0;
}

}  // namespace

OMBREL_VERB("verify-result", "verify-result --link URL --remote JSON  (PairResult JSON on stdin)",
            verifyResult);

}  // namespace ombrel::tool
