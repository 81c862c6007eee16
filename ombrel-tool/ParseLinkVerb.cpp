// parse-link URL: prints {"macId","fingerprint","secret","macName"} (bytes in base64url).
#include <cstdio>

#include "TovrandKit/Pairing/PairingLink.h"
#include "TovrandKit/Runtime/Json.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

// Takes a link apart and prints its fields as one line of JSON; a link that does not parse gives a
// message and no partial output.
int parseLink(Args args) {
  if (args.empty()) return fail("parse-link: URL is required");
  auto link = PairingLink::parse(args[0]);
  if (!link) return fail("parse-link: not a pairing link");
  // The fingerprint and the secret are encoded because JSON strings cannot carry arbitrary bytes.
  Json out = {{"macId", link->macId},
              {"fingerprint", Base64::encodeURL(link->fingerprint)},
              {"secret", Base64::encodeURL(link->secret)},
              {"macName", link->macName}};
  std::printf("%s\n", JsonCoding::dump(out).c_str());
  return 0;
}

}  // namespace

OMBREL_VERB("parse-link", "parse-link URL", parseLink);

}  // namespace ombrel::tool
