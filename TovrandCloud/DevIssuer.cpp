#include "TovrandCloud/DevIssuer.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <stdexcept>

#include "TovrandCloud/IdentityToken.h"
#include "TovrandKit/Identity/P256.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel::cloud {
namespace {

// Two lower-case digits per byte, high half first: the byte 0x2f gives "2f".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string segment(const Json& value) {
  return Base64::encodeURL(toBytes(JsonCoding::dump(value)));
}

}  // namespace

std::expected<DevIssuer, std::string> DevIssuer::create() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  if (!raw) return std::unexpected("cannot make an RSA key pair");
  Jwks::Key key(raw, EVP_PKEY_free);
  auto ecKey = P256::generateCompact();
  if (!ecKey) return std::unexpected("cannot make a P-256 key pair");
  std::array<unsigned char, 8> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return std::unexpected("no random source");
  }
  // A new id each start: tokens of an earlier run name a key that is no longer trusted.
  auto kid = "dev-" + hex(id.data(), id.size());
  auto ecKid = "dev-es-" + hex(id.data(), id.size());
  // Through the key set's own reader, so the trusted copy holds nothing private.
  auto publicKeys = Jwks::parse(JsonCoding::dump(Json{
      {"keys", Json::array({Jwks::publicJwk(kid, *key), Jwks::publicJwk(ecKid, *ecKey->key)})}}));
  if (!publicKeys) return std::unexpected("own public key unreadable: " + publicKeys.error());
  return DevIssuer(std::move(kid), std::move(key), std::move(ecKid), std::move(ecKey->key),
                   std::move(*publicKeys));
}

Json DevIssuer::publicJwks() const {
  return Json{
      {"keys", Json::array({Jwks::publicJwk(kid_, *key_), Jwks::publicJwk(ecKid_, *ecKey_)})}};
}

// Lower-cases the bytes, hashes them behind a fixed prefix and keeps the first 16 bytes of the
// SHA-256, so the result is "dev." and 32 hex digits. "A@x" and "a@x" both hash as "a@x". Changing
// the prefix or the length gives every address a new subject.
std::string DevIssuer::subjectFor(const std::string& email) {
  std::string normal;
  for (char c : email) normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  normal = "ombrel-dev-subject:" + normal;
  EVP_Digest(normal.data(), normal.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return "dev." + hex(digest.data(), 16);
}

std::string DevIssuer::token(const std::string& email, std::int64_t nowSeconds,
                             const std::optional<std::string>& nonce) const {
  Json header{{"kid", kid_}, {"alg", "RS256"}};
  Json claims{{"iss", IdentityToken::kIssuer},
              {"aud", IdentityToken::kAudience},
              {"exp", nowSeconds + kTokenLifetimeSeconds},
              {"iat", nowSeconds},
              {"sub", subjectFor(email)},
              {"email", email},
              {"email_verified", true}};
  if (nonce) claims["nonce"] = *nonce;
  return sign(header, claims);
}

std::string DevIssuer::oidcToken(const std::string& issuer, const std::string& clientId,
                                 const std::string& email, std::int64_t nowSeconds,
                                 const std::optional<std::string>& nonce, bool es256) const {
  Json header{{"kid", es256 ? ecKid_ : kid_}, {"alg", es256 ? "ES256" : "RS256"}, {"typ", "JWT"}};
  Json claims{{"iss", issuer},
              {"aud", clientId},
              {"exp", nowSeconds + kTokenLifetimeSeconds},
              {"iat", nowSeconds},
              {"sub", subjectFor(email)},
              {"email", email},
              {"email_verified", true}};
  if (nonce) claims["nonce"] = *nonce;
  return es256 ? signES256(header, claims) : sign(header, claims);
}

std::string DevIssuer::signES256(const Json& header, const Json& claims) const {
  auto signedPart = segment(header) + "." + segment(claims);
  auto signature = P256::sign(ecKey_, toBytes(signedPart));
  if (!signature) throw std::runtime_error("cannot sign an identity token");
  return signedPart + "." + Base64::encodeURL(*signature);
}

std::string DevIssuer::sign(const Json& header, const Json& claims) const {
  auto signedPart = segment(header) + "." + segment(claims);
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size,
                     reinterpret_cast<const unsigned char*>(signedPart.data()),
                     signedPart.size()) != 1) {
    throw std::runtime_error("cannot sign an identity token");
  }
  Bytes signature(size);
  if (EVP_DigestSign(md.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(signedPart.data()),
                     signedPart.size()) != 1) {
    throw std::runtime_error("cannot sign an identity token");
  }
  signature.resize(size);
  return signedPart + "." + Base64::encodeURL(signature);
}

}  // namespace ombrel::cloud
