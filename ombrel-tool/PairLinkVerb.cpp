// pair-link --mac ID --public-key B64 --name NAME: prints a fresh pairing link.
#include <cstdio>

#include "TovrandKit/Identity/Fingerprint.h"
#include "TovrandKit/Pairing/PairingLink.h"
#include "TovrandKit/Pairing/PairingSecret.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

// Puts the key's fingerprint in the link, not the key, beside a secret constructed with the
// current time; the ids and the name go in as given.
int pairLink(Args args) {
  const std::string* mac = option(args, "--mac");
  const std::string* publicKey = option(args, "--public-key");
  const std::string* name = option(args, "--name");
  if (!mac || !publicKey || !name) {
    return fail("pair-link: --mac, --public-key and --name are required");
  }
  // The key has to decode before it can be fingerprinted, so a bad one ends the verb before a
  // secret exists.
  auto fingerprint = Fingerprint::ofBase64(*publicKey);
  if (!fingerprint) return fail("pair-link: --public-key is not standard base64");
  PairingSecret secret(WallClock::now());
  PairingLink link{*mac, *fingerprint, secret.value(), *name};
  std::printf("%s\n", link.url().c_str());
  return 0;
}

}  // namespace

OMBREL_VERB("pair-link", "pair-link --mac ID --public-key B64 --name NAME", pairLink);

}  // namespace ombrel::tool
