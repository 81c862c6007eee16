// The developer service's own identity-token issuer: an RSA key pair made at start whose public
// half joins the trusted key set under its own key id, and tokens signed with it that carry the
// claims the real provider's would. Created once before the server runs; read-only afterwards.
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
  // The public half alone, as a key set that trusts this issuer.
  [[nodiscard]] const Jwks& publicKeys() const { return publicKeys_; }
  [[nodiscard]] Json publicJwks() const;
  // The same address, whatever its letter case, always gives the same subject.
  [[nodiscard]] static std::string subjectFor(const std::string& email);
  // A token for the account of `email`, issued now, echoing `nonce` when there is one.
  [[nodiscard]] std::string token(const std::string& email, std::int64_t nowSeconds,
                                  const std::optional<std::string>& nonce = std::nullopt) const;
  // Any header and claims, signed RS256 with this key: for tokens that are wrong on purpose.
  [[nodiscard]] std::string sign(const Json& header, const Json& claims) const;

 private:
  DevIssuer(std::string kid, Jwks::Key key, Jwks publicKeys)
      : kid_(std::move(kid)), key_(std::move(key)), publicKeys_(std::move(publicKeys)) {}
  std::string kid_;
  Jwks::Key key_;  // private
  Jwks publicKeys_;
};

}  // namespace ombrel::cloud
