// identity [--store file|secret-service] [--service NAME]: loads or creates this computer's
// identity and prints
// {"id","publicKey","fingerprint"} (fingerprint in base64url).
#include <cstdio>

#include "TovrandKit/Identity/Fingerprint.h"
#include "ombrel-tool/IdentityOption.h"

namespace ombrel::tool {
namespace {

int identity(Args args) {
  auto loaded = loadIdentity(args);
  if (!loaded) return fail(loaded.error());
  Json out = {{"id", loaded->id()},
              {"publicKey", loaded->publicKeyBase64()},
              {"fingerprint", Base64::encodeURL(Fingerprint::of(loaded->publicKeyData()))}};
  std::printf("%s\n", JsonCoding::dump(out).c_str());
  return 0;
}

}  // namespace

OMBREL_VERB("identity", "identity [--store file|secret-service] [--service NAME]", identity);

}  // namespace ombrel::tool
