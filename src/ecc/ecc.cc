#include "ecc/ecc.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "common/openssl_error.h"

namespace ostrel::ecc {
namespace {

constexpr std::uint8_t kNamedCurveRecord = 3;
constexpr std::size_t kX25519KeySize = 32;
constexpr std::size_t kP256PointSize = 65;  // 0x04 || X || Y
constexpr std::uint8_t kUncompressedPoint = 0x04;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The reason of the oldest queued OpenSSL error (the root cause), or
// `fallback` when OpenSSL queued none. The queue is emptied either way, so a
// failure here never leaks into a later call on the same thread.
Error OpenSSLError(const char* fallback) {
  return Error::New(common::TakeOpenSSLError(common::OpenSSLText::kReason).value_or(fallback));
}

Result<Pkey> X25519PublicKey(std::span<const std::uint8_t> point) {
  if (point.size() != kX25519KeySize) return Fail("invalid X25519 public key length");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!key) return Fail(OpenSSLError("invalid X25519 public key"));
  return key;
}

Result<Pkey> P256PublicKey(std::span<const std::uint8_t> point) {
  // OpenSSL would take a compressed or hybrid point too; the key link allows
  // only the uncompressed form.
  if (point.size() != kP256PointSize) return Fail("invalid P-256 public key length");
  if (point[0] != kUncompressedPoint) return Fail("P-256 public key not in uncompressed form");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return Fail(OpenSSLError("cannot create EC context"));
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return Fail(OpenSSLError("invalid P-256 public key"));
  }
  Pkey key(raw);
  // Decoding already refuses points off the curve; this also refuses the
  // point at infinity and out-of-range coordinates. P-256 has cofactor 1,
  // so the costly order check of the full public check adds nothing.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) <= 0) {
    return Fail(OpenSSLError("invalid P-256 public key"));
  }
  return key;
}

Result<std::vector<std::uint8_t>> EncodedPublicKey(EVP_PKEY* key, Curve curve) {
  std::vector<std::uint8_t> out(curve == Curve::kX25519 ? kX25519KeySize : kP256PointSize);
  std::size_t len = out.size();
  int ok = curve == Curve::kX25519
               ? EVP_PKEY_get_raw_public_key(key, out.data(), &len)
               : EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(),
                                                 &len);
  if (ok <= 0 || len != out.size() || (curve == Curve::kP256 && out[0] != kUncompressedPoint)) {
    return Fail(OpenSSLError("cannot encode public key"));
  }
  return out;
}

// `peer` has been checked when it was made from the key's point.
Result<std::vector<std::uint8_t>> Derive(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0) {
    return Fail(OpenSSLError("key derivation refused"));
  }
  std::vector<std::uint8_t> secret(len);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) <= 0) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return Fail(OpenSSLError("key derivation refused"));
  }
  secret.resize(len);
  // OpenSSL refuses an all-zero X25519 result itself; checked again so that
  // a low-order point can never yield a predictable session key.
  static constexpr std::uint8_t kZero[64] = {};
  if (secret.empty() || (secret.size() <= sizeof kZero && CRYPTO_memcmp(secret.data(), kZero, secret.size()) == 0)) {
    return Fail("shared secret is all zero");
  }
  return secret;
}

// CurveInformation whose PublicParams still lacks the length byte.
Result<CurveInformation> generateCurveKeys(std::span<const std::uint8_t> point, Curve curve) {
  auto peer = curve == Curve::kX25519 ? X25519PublicKey(point) : P256PublicKey(point);
  if (!peer) return Fail("failed generate public key", peer.error());

  Pkey own(curve == Curve::kX25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!own) return Fail("failed generate private key", OpenSSLError("key generation failed"));

  auto secret = Derive(own.get(), peer->get());
  if (!secret) return Fail("failed generate shared key", secret.error());

  auto encoded = EncodedPublicKey(own.get(), curve);
  if (!encoded) return Fail("failed generate private key", encoded.error());
  return CurveInformation{std::move(*encoded), std::move(*secret)};
}

// X25519 key agreement (the curve identifier 29 keeps its historical name).
Result<CurveInformation> handleCurveED25519(std::span<const std::uint8_t> point) {
  return generateCurveKeys(point, Curve::kX25519);
}

Result<CurveInformation> handleCurveP256r1(std::span<const std::uint8_t> point) {
  return generateCurveKeys(point, Curve::kP256);
}

}  // namespace

Result<CurveInformation> HandleMBEDCurve(std::span<const std::uint8_t> parameters) {
  Result<CurveInformation> info;
  if (!parameters.empty() && parameters[0] == kNamedCurveRecord) {
    // Byte 3, the point's length, is not trusted: the point is the rest.
    std::uint16_t curve_id =
        parameters.size() >= 3 ? static_cast<std::uint16_t>(parameters[1] << 8 | parameters[2]) : 0;
    auto point = parameters.size() >= 4 ? parameters.subspan(4) : std::span<const std::uint8_t>{};
    info = curve_id == kCurveIdX25519 ? handleCurveED25519(point) : handleCurveP256r1(point);
  } else {
    info = handleCurveP256r1(parameters);
  }
  if (!info) return info;
  info->PublicParams.insert(info->PublicParams.begin(), static_cast<std::uint8_t>(info->PublicParams.size()));
  return info;
}

Result<CurveInformation> HandleMBEDCurve(std::string_view parameters) {
  return HandleMBEDCurve(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(parameters.data()), parameters.size()));
}

}  // namespace ostrel::ecc
