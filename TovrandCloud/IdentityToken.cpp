/*
 * Verifies a compact JWT in a fixed order: shape, algorithm, key, signature, then the claims, and
 * returns the first reason for refusal. The public verify overloads choose the provider's rules
 * and, where asked, compare the nonce; the shared work is done in verifyClaims. The payload is
 * decoded early to check its form, but its claims are read only after the signature has verified.
 * unverifiedIssuer stands apart: it reads the issuer with no check at all, so that a caller can
 * pick the rules and keys. No state is kept between calls.
 */
#include "TovrandCloud/IdentityToken.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "TovrandKit/Identity/P256.h"
#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel::cloud::IdentityToken {
namespace {

struct RejectionName {
  Rejection rejection;
  std::string_view text;
};
// describe() searches this table. A Rejection without a row here is logged just as "refused".
constexpr RejectionName kRejectionNames[] = {
    {Rejection::malformed, "malformed token"},
    {Rejection::algorithm, "algorithm not accepted"},
    {Rejection::unknownKey, "signed with an unknown key"},
    {Rejection::signature, "signature does not verify"},
    {Rejection::issuer, "wrong issuer"},
    {Rejection::audience, "wrong audience"},
    {Rejection::expired, "expired"},
    {Rejection::issuedAt, "no issue time, or one in the future"},
    {Rejection::subject, "no usable subject"},
    {Rejection::nonce, "nonce does not match the sign-in"},
};

// Gives nullopt for bad base64url, bad JSON or a value that is not an object, so callers can look
// up members without checking the type again.
std::optional<Json> decodeObject(std::string_view segment) {
  auto bytes = decodeBase64URLStrict(segment);
  if (!bytes) return std::nullopt;
  auto json = JsonCoding::parse(*bytes, {.allowBareValue = false, .maxBytes = kMaxTokenBytes});
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(*json);
}

bool verifyRsaSignature(const EVP_PKEY& key, std::string_view signedPart, const Bytes& signature) {
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  // OpenSSL takes the key as non-const but only reads it.
  auto* pkey = const_cast<EVP_PKEY*>(&key);
  // With no padding set, OpenSSL uses PKCS #1 v1.5 for an RSA key, which is what RS256 means.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other failures, so
  // only exactly 1 counts as verified.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(signedPart.data()),
                          signedPart.size()) == 1;
}

// Accepts null, so the result of a member lookup can be passed straight in: a missing claim and
// one of another type both compare as unequal.
bool isString(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The signature must be the kind the header names: an RSA key never checks an ES256 token.
bool verifySignature(std::string_view alg, const EVP_PKEY& key, std::string_view signedPart,
                     const Bytes& signature) {
  if (alg == "RS256") {
    return EVP_PKEY_is_a(&key, "RSA") && verifyRsaSignature(key, signedPart, signature);
  }
  // Whatever is not RS256 is treated as ES256 here. That holds because verifyClaims lets only
  // these two names through.
  if (!EVP_PKEY_is_a(&key, "EC")) return false;
  // JOSE writes ES256 as raw r||s, which is what the P-256 primitives take.
  P256::Key shared(const_cast<EVP_PKEY*>(&key), [](EVP_PKEY*) {});
  return P256::verify(
      shared, signature,
      std::span(reinterpret_cast<const std::uint8_t*>(signedPart.data()), signedPart.size()));
}

// "aud" may be a single string or an array, and in an array one matching entry is enough. Entries
// that are not strings do not match, and an empty array fails.
bool audienceMatches(const Json* aud, std::string_view audience) {
  if (!aud) return false;
  if (aud->is_array()) {
    return std::any_of(aud->begin(), aud->end(),
                       [&](const Json& item) { return isString(&item, audience); });
  }
  return isString(aud, audience);
}

// The time checks rely on this: a comparison with NaN is false, so such a value could slip past a
// test for "too old" or "too new".
bool finiteNumber(const Json* value) {
  return value && value->is_number() && std::isfinite(value->get<double>());
}

// The account is keyed on it: printable ASCII only, as the provider's are.
bool usableSubject(const std::string& sub) {
  // The lower bound leaves out the space as well as control characters. Bytes from 0x80 up fail
  // whether char is signed, where they are negative, or unsigned, where they exceed 0x7f.
  return !sub.empty() && sub.size() <= kMaxSubjectBytes &&
         std::all_of(sub.begin(), sub.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string_view describe(Rejection rejection) {
  for (const auto& n : kRejectionNames) {
    if (n.rejection == rejection) return n.text;
  }
  return "refused";
}

// Needs two dots but does not look for a third; verifyClaims does that. It also compares "iss"
// again once the signature has been checked, so the value returned here serves only to choose the
// rules.
std::optional<std::string> unverifiedIssuer(std::string_view token) {
  if (token.size() > kMaxTokenBytes) return std::nullopt;
  auto firstDot = token.find('.');
  if (firstDot == std::string_view::npos) return std::nullopt;
  auto secondDot = token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos) return std::nullopt;
  auto payload = decodeObject(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!payload) return std::nullopt;
  const Json* iss = JsonCoding::optionalMember(*payload, "iss");
  if (!iss || !iss->is_string()) return std::nullopt;
  return iss->get<std::string>();
}

namespace {

std::expected<Claims, Rejection> verifyClaims(std::string_view token, const Jwks& keys,
                                              std::int64_t nowSeconds,
                                              const Expectations& expected) {
  if (token.size() > kMaxTokenBytes) return std::unexpected(Rejection::malformed);
  auto firstDot = token.find('.');
  // npos is carried over when there is no first dot, so the single test below covers both no dot
  // and only one.
  auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return std::unexpected(Rejection::malformed);
  }
  // For "a.b.c" the dots are at 1 and 3: the header is [0, 1), the payload starts at 2 with length
  // 3 - 1 - 1 = 1, and the signature starts at 4.
  auto headerPart = token.substr(0, firstDot);
  auto payloadPart = token.substr(firstDot + 1, secondDot - firstDot - 1);
  auto signaturePart = token.substr(secondDot + 1);

  auto header = decodeObject(headerPart);
  auto payload = decodeObject(payloadPart);
  if (!header || !payload) return std::unexpected(Rejection::malformed);
  // The algorithm is fixed here, never taken from the token: "none" and HMAC with the public key
  // as the secret are the classic forgeries.
  const Json* alg = JsonCoding::optionalMember(*header, "alg");
  bool allowed = isString(alg, "RS256") || (expected.allowES256 && isString(alg, "ES256"));
  // "crit" lists extensions that a verifier must understand or else refuse the token. None are
  // handled here, so its mere presence is a refusal.
  if (!allowed || header->contains("crit")) return std::unexpected(Rejection::algorithm);
  auto signature = decodeBase64URLStrict(signaturePart);
  if (!signature || signature->empty()) return std::unexpected(Rejection::malformed);
  const Json* kid = JsonCoding::optionalMember(*header, "kid");
  // A missing or non-string "kid" ends as unknownKey; the other keys are not tried in turn.
  const EVP_PKEY* key =
      kid && kid->is_string() ? keys.key(kid->get_ref<const std::string&>()) : nullptr;
  if (!key) return std::unexpected(Rejection::unknownKey);
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received. Encoding the parsed JSON again could give other bytes and fail. alg cannot be null
  // here, because the algorithm test passed.
  if (!verifySignature(alg->get_ref<const std::string&>(), *key, token.substr(0, secondDot),
                       *signature)) {
    return std::unexpected(Rejection::signature);
  }

  if (!isString(JsonCoding::optionalMember(*payload, "iss"), expected.issuer)) {
    return std::unexpected(Rejection::issuer);
  }
  const Json* aud = JsonCoding::optionalMember(*payload, "aud");
  // Once this has passed, aud is known not to be null, which the authorized-party check below
  // depends on.
  if (!audienceMatches(aud, expected.audience)) return std::unexpected(Rejection::audience);
  if (expected.checkAuthorizedParty) {
    // Issued to another client that shares the audience with this one: not this client's token.
    const Json* azp = JsonCoding::optionalMember(*payload, "azp");
    bool several = aud->is_array() && aud->size() > 1;
    // An "azp" that is present must name this client, and with two or more audiences it must be
    // present. So ["a", "b"] without "azp" is refused, while "a" or ["a"] without it passes for
    // client "a".
    if ((azp || several) && !isString(azp, expected.audience)) {
      return std::unexpected(Rejection::audience);
    }
  }
  const Json* exp = JsonCoding::optionalMember(*payload, "exp");
  // With "exp" at 1000 and a leeway of 30, the token passes at 1029 and is refused from 1030 on. A
  // missing or non-numeric "exp" counts as expired too.
  if (!finiteNumber(exp) ||
      exp->get<double>() + static_cast<double>(kLeewaySeconds) <= static_cast<double>(nowSeconds)) {
    return std::unexpected(Rejection::expired);
  }
  if (expected.requireIssuedAt) {
    const Json* iat = JsonCoding::optionalMember(*payload, "iat");
    // An "iat" exactly 30 seconds ahead still passes. How old it is does not matter here; "exp"
    // sets that limit.
    if (!finiteNumber(iat) ||
        iat->get<double>() > static_cast<double>(nowSeconds + kLeewaySeconds)) {
      return std::unexpected(Rejection::issuedAt);
    }
  }
  const Json* sub = JsonCoding::optionalMember(*payload, "sub");
  if (!sub || !sub->is_string() || !usableSubject(sub->get_ref<const std::string&>())) {
    return std::unexpected(Rejection::subject);
  }
  // Email and nonce stay empty when they are absent or not strings; neither is a reason for
  // refusal at this point.
  Claims claims{sub->get<std::string>(), std::nullopt, std::nullopt, 0};
  if (const Json* email = JsonCoding::optionalMember(*payload, "email");
      email && email->is_string()) {
    claims.email = email->get<std::string>();
  }
  if (const Json* nonce = JsonCoding::optionalMember(*payload, "nonce");
      nonce && nonce->is_string()) {
    claims.nonce = nonce->get<std::string>();
  }
  // Finite and past now - leeway (checked above); the clamp keeps the conversion defined.
  claims.acceptedUntil = static_cast<std::int64_t>(std::min(exp->get<double>(), 1e15) +
                                                   static_cast<double>(kLeewaySeconds));
  return claims;
}

}  // namespace

std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                        std::int64_t nowSeconds) {
  return verifyClaims(token, keys, nowSeconds, kApple);
}

std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                        std::int64_t nowSeconds, std::string_view expectedNonce) {
  return verify(token, keys, nowSeconds, kApple, expectedNonce);
}

// The nonce is compared last, so a token that is also expired or badly signed is reported for that
// reason instead.
std::expected<Claims, Rejection> verify(std::string_view token, const Jwks& keys,
                                        std::int64_t nowSeconds, const Expectations& expected,
                                        std::string_view expectedNonce) {
  auto claims = verifyClaims(token, keys, nowSeconds, expected);
  if (!claims) return claims;
  // An empty expectation is refused rather than taken as "do not check", so a caller that lost its
  // nonce cannot pass. A token without a nonce holds nullopt, which is unequal to any expected
  // text.
  if (expectedNonce.empty() || claims->nonce != expectedNonce) {
    return std::unexpected(Rejection::nonce);
  }
  return claims;
}

}  // namespace ombrel::cloud::IdentityToken
