// The signing keys that identity tokens are checked against, by key id: RSA keys and EC P-256 keys,
// read from a JSON Web Key Set (the file of the provider's published keys, or a set an issuer
// serves) and extended with the developer issuer's own keys. A set is read-only once built; a new
// set replaces it as a whole.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {

class Jwks {
 public:
  using Key = std::shared_ptr<EVP_PKEY>;

  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  // Weaker keys are refused; larger ones would let a key set make every check slow.
  static constexpr int kMinKeyBits = 2048;
  static constexpr int kMaxKeyBits = 8192;

  // Keys of other types, curves or uses are skipped; an RSA or P-256 signing key that cannot be
  // read, a repeated key id or a set without one usable key is an error that names the key at
  // fault.
  [[nodiscard]] static std::expected<Jwks, std::string> parse(std::string_view text);
  [[nodiscard]] static std::expected<Jwks, std::string> load(const std::filesystem::path& file);
  // The public key in the set's own form: {"kty","kid","use","alg","n","e"} for RSA,
  // {"kty","kid","use","alg","crv","x","y"} for P-256.
  [[nodiscard]] static Json publicJwk(const std::string& kid, const EVP_PKEY& key);

  // Replaces a key of the same id.
  void add(const std::string& kid, Key key);
  void add(const Jwks& other);
  // nullptr when no key has this id.
  [[nodiscard]] const EVP_PKEY* key(const std::string& kid) const;
  [[nodiscard]] std::size_t size() const { return keys_.size(); }

 private:
  std::map<std::string, Key, std::less<>> keys_;
};

// base64url as JSON Web Keys and tokens write it: the URL alphabet only, no padding, no space.
[[nodiscard]] std::optional<Bytes> decodeBase64URLStrict(std::string_view text);

}  // namespace ombrel::cloud
