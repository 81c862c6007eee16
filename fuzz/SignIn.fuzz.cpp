// The cloud's sign-in input: identity tokens, key sets and form posts. The first byte picks what
// the rest is:
//   T  a compact token, checked against a key set holding one key made at start
//   S  a header and claims (two JSON lines) that are signed with that key, then checked; "$KID"
//      in the header stands for the key's id
//   E  as S, signed ES256 with the P-256 key ("$KID" its id) and checked by an OpenID Connect
//      issuer's rules
//   J  a JSON Web Key Set
//   F  a form body, whose fields must come back from their own encoding
//   A  a form body read as an authorization query, rendered as the developer page
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "TovrandCloud/DevIssuer.h"
#include "TovrandCloud/DevSignInPage.h"
#include "TovrandCloud/FormBody.h"
#include "TovrandCloud/IdentityToken.h"
#include "TovrandCloud/Jwks.h"
#include "fuzz/FuzzCheck.h"

using namespace ombrel;
using namespace ombrel::cloud;

namespace {

constexpr std::int64_t kNow = 1765843200;

const DevIssuer& issuer() {
  static const DevIssuer i = [] {
    auto made = DevIssuer::create();
    OMBREL_FUZZ_CHECK(made.has_value(), "no key pair");
    return std::move(*made);
  }();
  return i;
}

void checkToken(std::string_view token) {
  auto claims = IdentityToken::verify(token, issuer().publicKeys(), kNow);
  if (!claims) return;
  OMBREL_FUZZ_CHECK(!claims->subject.empty(), "a token without a subject passed");
  OMBREL_FUZZ_CHECK(claims->subject.size() <= IdentityToken::kMaxSubjectBytes,
                    "a huge subject passed");
}

void signAndCheck(std::string_view text) {
  auto newline = text.find('\n');
  if (newline == std::string_view::npos) return;
  std::string headerText(text.substr(0, newline));
  if (auto at = headerText.find("$KID"); at != std::string::npos) {
    headerText.replace(at, 4, issuer().kid());
  }
  auto header = JsonCoding::parse(headerText);
  auto claims = JsonCoding::parse(text.substr(newline + 1));
  if (!header || !claims) return;
  auto token = issuer().sign(*header, *claims);
  auto verified = IdentityToken::verify(token, issuer().publicKeys(), kNow);
  if (!verified) return;
  // Checked here apart from the verifier: what a passing token must have said.
  OMBREL_FUZZ_CHECK(header->is_object() && header->value("alg", "") == "RS256",
                    "a token passed without RS256");
  OMBREL_FUZZ_CHECK(claims->is_object() && claims->value("iss", "") == IdentityToken::kIssuer,
                    "a token of another issuer passed");
  OMBREL_FUZZ_CHECK(claims->value("sub", "") == verified->subject, "the subject changed");
  const auto& exp = (*claims)["exp"];
  OMBREL_FUZZ_CHECK(exp.is_number() && exp.get<double>() > kNow - IdentityToken::kLeewaySeconds,
                    "an expired token passed");
}

constexpr std::string_view kIssuer = "https://id.example.org";
constexpr std::string_view kClient = "ombrel-family";
constexpr std::string_view kNonce = "bm9uY2U";

void signES256AndCheck(std::string_view text) {
  auto newline = text.find('\n');
  if (newline == std::string_view::npos) return;
  std::string headerText(text.substr(0, newline));
  if (auto at = headerText.find("$KID"); at != std::string::npos) {
    headerText.replace(at, 4, issuer().ecKid());
  }
  auto header = JsonCoding::parse(headerText);
  auto claims = JsonCoding::parse(text.substr(newline + 1));
  if (!header || !claims) return;
  auto token = issuer().signES256(*header, *claims);
  auto verified = IdentityToken::verify(token, issuer().publicKeys(), kNow,
                                        IdentityToken::openIdConnect(kIssuer, kClient), kNonce);
  // The provider's rules never take an ES256 token.
  OMBREL_FUZZ_CHECK(
      !IdentityToken::verify(token, issuer().publicKeys(), kNow, IdentityToken::kApple, kNonce),
      "an ES256 token passed the provider's rules");
  if (!verified) return;
  OMBREL_FUZZ_CHECK(header->is_object() && header->value("alg", "") == "ES256",
                    "a token passed without ES256");
  OMBREL_FUZZ_CHECK(claims->is_object() && claims->value("iss", "") == kIssuer,
                    "a token of another issuer passed");
  OMBREL_FUZZ_CHECK(claims->value("nonce", "") == kNonce, "a token with another nonce passed");
  const auto& iat = (*claims)["iat"];
  OMBREL_FUZZ_CHECK(iat.is_number() && iat.get<double>() <= kNow + IdentityToken::kLeewaySeconds,
                    "a token without a past issue time passed");
}

void checkForm(std::string_view text) {
  auto fields = FormBody::parse(text);
  if (!fields) return;
  OMBREL_FUZZ_CHECK(fields->size() <= FormBody::kMaxFields, "too many fields");
  std::string again;
  for (const auto& [name, value] : *fields) {
    if (!again.empty()) again += '&';
    again += FormBody::encode(name) + "=" + FormBody::encode(value);
  }
  OMBREL_FUZZ_CHECK(FormBody::parse(again) == fields, "a form does not survive its own encoding");
}

void renderPage(std::string_view text) {
  auto fields = FormBody::parse(text);
  if (!fields) return;
  std::map<std::string, std::string> query;
  for (auto& [name, value] : *fields) query.try_emplace(name, value);
  auto authorization = DevSignInPage::check(query);
  if (!authorization) return;
  auto page = DevSignInPage::askForEmail(*authorization, "/dev/authorize");
  auto escapedHint = DevSignInPage::escape(authorization->loginHint);
  OMBREL_FUZZ_CHECK(escapedHint.find_first_of("<>\"'") == std::string::npos, "escape leaks");
  OMBREL_FUZZ_CHECK(page.find("value=\"" + escapedHint + "\"") != std::string::npos,
                    "the hint is not where it belongs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'T':
      checkToken(rest);
      break;
    case 'S':
      signAndCheck(rest);
      break;
    case 'E':
      signES256AndCheck(rest);
      break;
    case 'J':
      (void)Jwks::parse(rest);
      break;
    case 'F':
      checkForm(rest);
      break;
    case 'A':
      renderPage(rest);
      break;
    default:
      break;
  }
  return 0;
}
