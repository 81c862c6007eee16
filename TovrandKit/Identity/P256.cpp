/*
 * Translates between the protocol's fixed-size byte strings and OpenSSL objects. generateCompact
 * and fromScalar both end in fromScalarNumber, which checks the range, derives the public point
 * and imports the pair; publicKey is the counterpart for a bare public point. sign and verify
 * convert between raw r‖s and the DER that OpenSSL's digest calls use. The curve constants are
 * shared and built on first use, and the CHandle aliases tie OpenSSL objects to their release
 * calls, so early returns need no clean-up by hand.
 */
#include "TovrandKit/Identity/P256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "TovrandKit/Runtime/CHandle.h"

namespace ombrel::P256 {
namespace {

constexpr char kGroupName[] = "prime256v1";

using Bn = CHandle<BIGNUM, BN_clear_free>;
using BnCtx = CHandle<BN_CTX, BN_CTX_free>;
using Point = CHandle<EC_POINT, EC_POINT_free>;
using ParamBuilder = CHandle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = CHandle<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Sig = CHandle<ECDSA_SIG, ECDSA_SIG_free>;

// OPENSSL_free is a macro, which no handle type can name.
void opensslFree(void* memory) {
  OPENSSL_free(memory);
}

Key own(EVP_PKEY* raw) {
  return Key(raw, EVP_PKEY_free);
}

struct Curve {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* p = BN_new();
  // Borrowed from group, so it must not be freed and is valid only as long as group is.
  const BIGNUM* order = nullptr;
  Curve() {
    EC_GROUP_get_curve(group, p, nullptr, nullptr, nullptr);
    order = EC_GROUP_get0_order(group);
  }
};

// Read-only after construction, shared by all threads.
const Curve& curve() {
  static const Curve c;
  return c;
}

std::unexpected<KeyError> failure(std::string reason) {
  return std::unexpected(KeyError{std::move(reason)});
}

Key fromParams(const OSSL_PARAM* params, int selection) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  // OpenSSL takes a non-const array here, hence the cast. The selection says whether a whole pair
  // or just a public key is imported.
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
    return nullptr;
  }
  return own(raw);
}

// The uncompressed encoding of d·G.
std::optional<Bytes> publicPointOf(const BIGNUM* d, BN_CTX* ctx) {
  Point q(EC_POINT_new(curve().group));
  // With no second point and factor given, this computes the generator term alone.
  if (!q || EC_POINT_mul(curve().group, q.get(), d, nullptr, nullptr, ctx) != 1)
    return std::nullopt;
  Bytes out(kPublicKeyBytes);
  // The call returns the number of bytes written: 1 format byte + 32 for x + 32 for y = 65.
  // Another value means failure.
  if (EC_POINT_point2oct(curve().group, q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), ctx) != kPublicKeyBytes) {
    return std::nullopt;
  }
  return out;
}

std::expected<PrivateKey, KeyError> fromScalarNumber(const BIGNUM* d, BN_CTX* ctx) {
  // Zero would give the point at infinity, and d ≥ n would be a second name for d − n, so both are
  // refused.
  if (BN_is_zero(d) || BN_is_negative(d) || BN_cmp(d, curve().order) >= 0) {
    return failure("private scalar out of range");
  }
  // The point is computed from d, not taken from the caller, so the two halves of the pair match.
  auto pub = publicPointOf(d, ctx);
  if (!pub) return failure("public point computation failed");
  ParamBuilder build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub->data(),
                                       pub->size()) != 1) {
    return failure("key parameters could not be built");
  }
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return failure("key parameters could not be built");
  auto key = fromParams(params.get(), EVP_PKEY_KEYPAIR);
  // The builder copied the scalar into its parameter block.
  for (OSSL_PARAM* p = params.get(); p->key; ++p) OPENSSL_cleanse(p->data, p->data_size);
  // Checked after the wipe, so the parameter block is overwritten whether or not the import
  // worked.
  if (!key) return failure("private key import failed");
  return PrivateKey{std::move(key), std::move(*pub)};
}

bool yIsSmaller(std::span<const std::uint8_t> x963) {
  // y starts at offset 33, after the format byte and the 32 bytes of x.
  Bn y(BN_bin2bn(x963.data() + 33, 32, nullptr));
  Bn other(BN_new());
  if (!y || !other || BN_sub(other.get(), curve().p, y.get()) != 1) return false;
  // With a small prime such as 23, y = 5 has the counterpart 18 and passes, while y = 18 fails.
  // Since p is odd, the two are never equal for a y on the curve.
  return BN_cmp(y.get(), other.get()) <= 0;
}

}  // namespace

std::expected<PrivateKey, KeyError> fromScalar(std::span<const std::uint8_t> scalar) {
  // Only the length is judged here; 32 zero bytes pass this line and are refused by the range
  // check in fromScalarNumber.
  if (scalar.size() != kScalarBytes) return failure("private scalar is not 32 bytes");
  BnCtx ctx(BN_CTX_secure_new());
  Bn d(BN_secure_new());
  if (!ctx || !d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) {
    return failure("out of memory");
  }
  // Asks OpenSSL for its constant-time code paths wherever it honours the flag, as d is secret.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return fromScalarNumber(d.get(), ctx.get());
}

std::expected<PrivateKey, KeyError> generateCompact() {
  BnCtx ctx(BN_CTX_secure_new());
  Bn d(BN_secure_new());
  if (!ctx || !d) return failure("out of memory");
  std::array<std::uint8_t, kScalarBytes> raw{};
  // Uniform in [1, n − 1] by rejection; n is within 2^-32 of 2^256, so this rarely repeats.
  do {
    randomBytes(raw);
    if (!BN_bin2bn(raw.data(), static_cast<int>(raw.size()), d.get()))
      return failure("out of memory");
  } while (BN_is_zero(d.get()) || BN_cmp(d.get(), curve().order) >= 0);
  // The array held the same scalar as d, which is the copy used from here on.
  OPENSSL_cleanse(raw.data(), raw.size());
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  auto pub = publicPointOf(d.get(), ctx.get());
  if (!pub) return failure("public point computation failed");
  // For d in [1, n − 1], n − d is in that range too (1 becomes n − 1), so the later range check
  // still holds.
  if (!yIsSmaller(*pub)) {
    // n − d gives the point (x, p − y).
    if (BN_sub(d.get(), curve().order, d.get()) != 1) return failure("scalar negation failed");
  }
  // The point is computed again from the final d, because after a negation the one in pub has the
  // wrong y.
  return fromScalarNumber(d.get(), ctx.get());
}

std::expected<Bytes, KeyError> scalarOf(const PrivateKey& key) {
  BIGNUM* raw = nullptr;
  // raw starts as null, so OpenSSL allocates the number; the Bn handle then owns it and clears it
  // on release.
  if (EVP_PKEY_get_bn_param(key.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return failure("private scalar not available");
  }
  Bn d(raw);
  Bytes out(kScalarBytes);
  // Pads on the left with zeros: a scalar of 1 becomes 31 zero bytes and then 0x01.
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) !=
      static_cast<int>(kScalarBytes)) {
    return failure("private scalar not available");
  }
  return out;
}

std::optional<Key> publicKey(std::span<const std::uint8_t> x963) {
  // The first byte needs its own check, since OpenSSL also reads a hybrid form of the same 65
  // bytes that starts with 0x06 or 0x07.
  if (x963.size() != kPublicKeyBytes || x963[0] != 0x04) return std::nullopt;
  BnCtx ctx(BN_CTX_new());
  Point q(EC_POINT_new(curve().group));
  if (!ctx || !q) return std::nullopt;
  // Refuses coordinates ≥ p and points off the curve.
  if (EC_POINT_oct2point(curve().group, q.get(), x963.data(), x963.size(), ctx.get()) != 1) {
    return std::nullopt;
  }
  if (EC_POINT_is_at_infinity(curve().group, q.get()) ||
      EC_POINT_is_on_curve(curve().group, q.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  ParamBuilder build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(),
                                       x963.size()) != 1) {
    return std::nullopt;
  }
  Params params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return std::nullopt;
  auto key = fromParams(params.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return std::nullopt;
  return key;
}

bool isCompact(std::span<const std::uint8_t> x963) {
  if (x963.size() != kPublicKeyBytes) return false;
  // Compares y values and nothing more; whether the point is on the curve is for publicKey to
  // decide.
  return yIsSmaller(x963);
}

std::expected<Bytes, KeyError> sign(const Key& key, std::span<const std::uint8_t> message) {
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(),
                                   nullptr) != 1) {
    return failure("signing could not start");
  }
  // Enough for the largest DER form: two integers of at most 2 + 33 bytes plus a 2-byte header
  // make 72. The call replaces length with the size really used.
  std::array<unsigned char, 80> der{};
  std::size_t length = der.size();
  if (EVP_DigestSign(md.get(), der.data(), &length, message.data(), message.size()) != 1) {
    return failure("signing failed");
  }
  const unsigned char* cursor = der.data();
  Sig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!sig) return failure("signing produced no signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so they are not freed here.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes out(kSignatureBytes);
  // Fixed-width padding keeps s at offset 32 even when r has leading zero bytes.
  if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
    return failure("signing produced an oversized signature");
  }
  return out;
}

bool verify(const Key& publicKey, std::span<const std::uint8_t> signature,
            std::span<const std::uint8_t> message) {
  if (!publicKey || signature.size() != kSignatureBytes) return false;
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 comes last because on success sig takes over r and s. On any failure here they
  // are still ours, so both are freed by hand; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // Given a null pointer, the encoder allocates the buffer itself, which is why it is released
  // through opensslFree.
  int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) return false;
  CHandle<unsigned char, opensslFree> owned(der);
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, publicKey.get(),
                                     nullptr) != 1) {
    return false;
  }
  // A mismatch gives 0 and an error may give a negative value, so comparing with 1 turns both into
  // false.
  return EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength), message.data(),
                          message.size()) == 1;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       out.data(), &length);
  return out;
}

bool equalConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Sizes are compared first, as CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void randomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver less than asked: if 20 of 32 bytes arrive, the next round asks for 12
    // at offset 20. An empty span never reaches the call.
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's generator there is nothing safe to fall back on.
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace ombrel::P256
