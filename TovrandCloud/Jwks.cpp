/*
 * Turns a JSON Web Key Set into OpenSSL public keys held by key id, and writes such keys back as
 * JSON. load() bounds the file's size and passes its text to parse(), which picks the signing
 * keys, decodes their numbers strictly and hands them to the RSA or P-256 builder. Keys are shared
 * pointers, so copying or merging sets shares the OpenSSL objects instead of duplicating them.
 * Errors travel up as text, each level putting the key or file in front.
 */
#include "TovrandCloud/Jwks.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include <fstream>
#include <iterator>

#include "TovrandKit/Identity/P256.h"
#include "TovrandKit/Runtime/Base64.h"
#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel::cloud {
namespace {

using Bn = CHandle<BIGNUM, BN_free>;

// An exponent beyond this is no real key and would only make verification slow.
constexpr std::size_t kMaxExponentBytes = 8;

// Both numbers are big-endian bytes. A leading zero is refused, so the byte count tells the size.
// The last byte decides oddness: 01 00 01 (65537) passes, 01 00 00 does not.
std::expected<Jwks::Key, std::string> rsaPublicKey(const Bytes& n, const Bytes& e) {
  if (n.empty() || n[0] == 0) return std::unexpected("modulus has leading zero bytes");
  if (e.empty() || e.size() > kMaxExponentBytes || e[0] == 0 || (e.back() & 1) == 0) {
    return std::unexpected("exponent is not a usable odd number");
  }
  // Counts whole bytes, so 256 bytes are 2048 bits and pass, while 128 bytes are 1024 and fall
  // below kMinKeyBits.
  auto bits = static_cast<int>(n.size() * 8);
  if (bits < Jwks::kMinKeyBits || bits > Jwks::kMaxKeyBits) {
    return std::unexpected("modulus of " + std::to_string(bits) + " bits");
  }
  Bn bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  Bn be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  CHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!bn || !be || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return std::unexpected("out of memory");
  }
  // The builder only refers to the pushed numbers until this call, so bn and be must stay alive up
  // to here.
  CHandle<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected("OpenSSL refused the key");
  }
  // From here the shared pointer owns the key and frees it with its last copy.
  return Jwks::Key(raw, EVP_PKEY_free);
}

// A coordinate is exactly the field's size, leading zeros included.
constexpr std::size_t kP256CoordinateBytes = 32;

std::expected<Jwks::Key, std::string> p256PublicKey(const Bytes& x, const Bytes& y) {
  if (x.size() != kP256CoordinateBytes || y.size() != kP256CoordinateBytes) {
    return std::unexpected("coordinates are not 32 bytes each");
  }
  // 0x04 marks an uncompressed point: with x and y it makes 65 bytes.
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  auto key = P256::publicKey(point);
  if (!key) return std::unexpected("not a point on P-256");
  return *key;
}

// `width` 0: as few bytes as the number needs.
Bytes bnBytes(const EVP_PKEY& key, const char* name, int width = 0) {
  // Starting from null makes OpenSSL allocate the number, which Bn then frees. A key without this
  // parameter gives empty bytes.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(&key, name, &raw) != 1) return {};
  Bn bn(raw);
  if (width > 0) {
    Bytes out(static_cast<std::size_t>(width));
    // Pads with zeros in front. A coordinate that needs only 31 bytes would otherwise come out
    // short, and p256PublicKey would refuse it when the set is read again.
    if (BN_bn2binpad(bn.get(), out.data(), width) != width) return {};
    return out;
  }
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// Absent is fine; present, it must say what is expected.
bool optionalMemberIs(const Json& object, std::string_view key, std::string_view expected) {
  const Json* m = JsonCoding::optionalMember(object, key);
  return !m || (m->is_string() && m->get_ref<const std::string&>() == expected);
}

}  // namespace

std::optional<Bytes> decodeBase64URLStrict(std::string_view text) {
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single
  // character left over holds just six bits, less than a byte, so no encoder produces it.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return Base64::decodeURL(text);
}

std::expected<Jwks, std::string> Jwks::parse(std::string_view text) {
  auto document = JsonCoding::parse(text, {.allowBareValue = false, .maxBytes = kMaxFileBytes});
  if (!document) return std::unexpected("not JSON: " + document.error().reason);
  if (!document->is_object()) return std::unexpected("not a JSON object");
  auto keys = JsonCoding::member(*document, "keys");
  if (!keys || !(*keys)->is_array()) return std::unexpected("no \"keys\" array");
  Jwks set;
  std::size_t index = 0;
  for (const auto& jwk : **keys) {
    // The index also counts skipped keys, so it matches the key's position in the document.
    auto where = "key " + std::to_string(index++);
    if (!jwk.is_object()) return std::unexpected(where + " is not an object");
    auto kty = JsonCoding::string(jwk, "kty");
    if (!kty) return std::unexpected(where + " has no \"kty\"");
    // A key set may publish keys for other algorithms or for encryption; they sign nothing here.
    bool rsa = *kty == "RSA" && optionalMemberIs(jwk, "alg", "RS256");
    // optionalMemberIs accepts an absent member, so crv needs its own presence check: without a
    // curve the coordinates mean nothing.
    bool p256 = *kty == "EC" && optionalMemberIs(jwk, "alg", "ES256") &&
                JsonCoding::optionalMember(jwk, "crv") && optionalMemberIs(jwk, "crv", "P-256");
    // Skipping comes before the kid and the numbers are looked at, so a key of a foreign type
    // cannot fail the whole set by lacking them.
    if ((!rsa && !p256) || !optionalMemberIs(jwk, "use", "sig")) continue;
    auto kid = JsonCoding::string(jwk, "kid");
    if (!kid || kid->empty()) return std::unexpected(where + " has no \"kid\"");
    where += " (\"" + *kid + "\")";
    // Must be asked before the insertion: emplace would silently keep the first key and drop the
    // second.
    if (set.keys_.contains(*kid)) return std::unexpected(where + " repeats its kid");
    // A missing member and one that is not strict base64url both give nullopt, so they share one
    // message.
    auto bytes = [&](const char* name) {
      auto text = JsonCoding::string(jwk, name);
      return text ? decodeBase64URLStrict(*text) : std::nullopt;
    };
    std::expected<Key, std::string> key;
    if (rsa) {
      auto n = bytes("n");
      auto e = bytes("e");
      if (!n || !e) return std::unexpected(where + " has no base64url \"n\" and \"e\"");
      key = rsaPublicKey(*n, *e);
    } else {
      auto x = bytes("x");
      auto y = bytes("y");
      if (!x || !y) return std::unexpected(where + " has no base64url \"x\" and \"y\"");
      key = p256PublicKey(*x, *y);
    }
    if (!key) return std::unexpected(where + ": " + key.error());
    set.keys_.emplace(*kid, std::move(*key));
  }
  if (set.keys_.empty()) return std::unexpected("no usable signing key in the set");
  return set;
}

std::expected<Jwks, std::string> Jwks::load(const std::filesystem::path& file) {
  std::error_code ec;
  // Asked before reading, so an oversized file is never loaded into memory.
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  if (size > kMaxFileBytes) return std::unexpected(file.string() + ": larger than 1 MB");
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return std::unexpected(file.string() + ": cannot be read");
  auto set = parse(text);
  if (!set) return std::unexpected(file.string() + ": " + set.error());
  return set;
}

Json Jwks::publicJwk(const std::string& kid, const EVP_PKEY& key) {
  // Everything that is not EC is written as RSA, so only these two key types may be passed in.
  if (EVP_PKEY_is_a(&key, "EC")) {
    constexpr int width = static_cast<int>(kP256CoordinateBytes);
    return Json{{"kty", "EC"},
                {"kid", kid},
                {"use", "sig"},
                {"alg", "ES256"},
                {"crv", "P-256"},
                {"x", Base64::encodeURL(bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_X, width))},
                {"y", Base64::encodeURL(bnBytes(key, OSSL_PKEY_PARAM_EC_PUB_Y, width))}};
  }
  return Json{{"kty", "RSA"},
              {"kid", kid},
              {"use", "sig"},
              {"alg", "RS256"},
              {"n", Base64::encodeURL(bnBytes(key, OSSL_PKEY_PARAM_RSA_N))},
              {"e", Base64::encodeURL(bnBytes(key, OSSL_PKEY_PARAM_RSA_E))}};
}

void Jwks::add(const std::string& kid, Key key) {
  keys_.insert_or_assign(kid, std::move(key));
}

void Jwks::add(const Jwks& other) {
  for (const auto& [kid, key] : other.keys_) add(kid, key);
}

// The pointer is borrowed. It stays valid while this set, or another holder of the same shared
// key, keeps the key.
const EVP_PKEY* Jwks::key(const std::string& kid) const {
  auto it = keys_.find(kid);
  return it == keys_.end() ? nullptr : it->second.get();
}

}  // namespace ombrel::cloud
