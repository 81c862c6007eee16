// The developer service's own identity-token issuer: an RSA and a P-256 key pair made at start
// whose public halves join the trusted key set under their own key ids, and tokens signed with
// them that carry the claims the real provider's would, or an OpenID Connect issuer's. Created
// once before the server runs; read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "TovrandCloud/Jwks.h"
#include "TovrandKit/Runtime/Json.h"

namespace ombrel::cloud {

class DevIssuer {
 public:
  // As long as the provider's tokens live.
  static constexpr std::int64_t kTokenLifetimeSeconds = 600;

  [[nodiscard]] static std::expected<DevIssuer, std::string> create();

  [[nodiscard]] const std::string& kid() const { return kid_; }
  [[nodiscard]] const std::string& ecKid() const { return ecKid_; }
  // The public half alone, as a key set that trusts this issuer.
  [[nodiscard]] const Jwks& publicKeys() const { return publicKeys_; }
  [[nodiscard]] Json publicJwks() const;
  // The same address, whatever its letter case, always gives the same subject.
  [[nodiscard]] static std::string subjectFor(const std::string& email);
  // A token for the account of `email`, issued now, echoing `nonce` when there is one.
  [[nodiscard]] std::string token(const std::string& email, std::int64_t nowSeconds,
                                  const std::optional<std::string>& nonce = std::nullopt) const;
  // The same as an OpenID Connect issuer would issue it to `clientId`, signed RS256 or ES256.
  [[nodiscard]] std::string oidcToken(const std::string& issuer, const std::string& clientId,
                                      const std::string& email, std::int64_t nowSeconds,
                                      const std::optional<std::string>& nonce, bool es256) const;
  // Any header and claims, signed RS256 with this key: for tokens that are wrong on purpose.
  [[nodiscard]] std::string sign(const Json& header, const Json& claims) const;
  // The same, ES256 with the P-256 key (raw r||s, as JOSE writes it).
  [[nodiscard]] std::string signES256(const Json& header, const Json& claims) const;

 private:
  DevIssuer(std::string kid, Jwks::Key key, std::string ecKid, Jwks::Key ecKey, Jwks publicKeys)
      : kid_(std::move(kid)),
        key_(std::move(key)),
        ecKid_(std::move(ecKid)),
        ecKey_(std::move(ecKey)),
        publicKeys_(std::move(publicKeys)) {}
  std::string kid_;
  Jwks::Key key_;  // private
  std::string ecKid_;
  Jwks::Key ecKey_;  // private
  Jwks publicKeys_;
};

}  // namespace ombrel::cloud
