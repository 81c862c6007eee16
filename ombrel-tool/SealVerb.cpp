// seal --to ID [--store file|secret-service]: seals the PeerMessage JSON on standard input with
// this computer's identity and prints the SignedBody.
#include <cstdio>

#include "TovrandKit/Protocol/PeerMessage.h"
#include "TovrandKit/Sealing/MessageSealer.h"
#include "ombrel-tool/IdentityOption.h"

namespace ombrel::tool {
namespace {

int seal(Args args) {
  const std::string* to = option(args, "--to");
  if (!to) return fail("seal: --to ID is required");
  auto json = JsonCoding::parse(readStandardInput());
  if (!json) return fail("seal: " + json.error().reason);
  auto message = PeerMessage::fromJson(*json);
  if (!message) return fail("seal: " + message.error().reason);
  auto identity = loadIdentity(args);
  if (!identity) return fail(identity.error());
  MessageSealer sealer(std::move(*identity), [] { return WallClock::now(); });
  auto sealed = sealer.seal(*message, *to);
  if (!sealed) return fail("seal: " + sealed.error().reason);
  std::printf("%s\n", toString(*sealed).c_str());
  return 0;
}

}  // namespace

OMBREL_VERB(
    "seal",
    "seal --to ID [--store file|secret-service] [--service NAME]  (PeerMessage JSON on stdin)",
    seal);

}  // namespace ombrel::tool
