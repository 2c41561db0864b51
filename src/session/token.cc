/*
 * Reduces a certificate to an identity, signs that identity into a token and recovers it from a
 * token presented later. IdentityOf supplies the fingerprint and common name, signToken stores
 * them as claims, and validateToken returns the same pair once signature, times and claims have
 * passed. No state is kept between calls; secret, lifetime and identity come in as arguments.
 */
#include "session/token.h"

#include <cmath>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/base64.h"
#include "common/jwt.h"
#include "common/logging.h"

namespace ostrel::session {
namespace {

constexpr const char* kConfirmation = "cnf";
constexpr const char* kThumbprint = "x5t#S256";
constexpr const char* kSubject = "sub";

}  // namespace

Result<KeyIdentity> IdentityOf(const cert::X509Certificate& certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only the first len bytes of the buffer are encoded, 32 for SHA-256, which gives 43 base64url
  // characters without padding.
  if (certificate.get() == nullptr || X509_digest(certificate.get(), EVP_sha256(), digest, &len) != 1) {
    return Fail("failed fingerprint certificate");
  }
  return KeyIdentity{base64::EncodeURL(std::span<const std::uint8_t>(digest, len)), certificate.SubjectCommonName()};
}

Result<SignedToken> signToken(std::string_view secret, std::chrono::nanoseconds lifetime,
                              const KeyIdentity& identity) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::int64_t nbf = duration_cast<seconds>(now.time_since_epoch()).count();
  // Rounds down to whole seconds: issued at 100.7 s with a lifetime of 2.5 s, the token gets nbf
  // 100 and exp 103.
  const std::int64_t exp = static_cast<std::int64_t>(
      std::floor(duration_cast<nanoseconds>((now + lifetime).time_since_epoch()).count() / 1e9));
  nlohmann::json claims = {
      {"exp", exp},
      {"nbf", nbf},
      {kSubject, identity.CommonName},
      {kConfirmation, {{kThumbprint, identity.Fingerprint}}},
  };
  auto token = common::SignJwt(common::JwtAlgorithm::kHS256, secret, claims);
  if (!token) return Fail(token.error());
  return SignedToken{std::move(*token), exp};
}

std::optional<KeyIdentity> validateToken(std::string_view secret, std::string_view token) {
  const std::int64_t now = common::JwtNow();
  auto claims = common::VerifyJwt(
      token, secret, {common::JwtAlgorithm::kHS256, common::JwtAlgorithm::kHS384, common::JwtAlgorithm::kHS512},
      now);
  if (!claims) {
    logging::Err().Msgf("Could not parse key token. {}", claims.error().Message());
    return std::nullopt;
  }
  // The parse only checks "exp" when present; a token must carry one.
  auto exp = claims->find("exp");
  // The second named by exp still counts: with now at 1000, an exp of 1000.9 passes this test and
  // 999.9, floored to 999, does not.
  if (exp == claims->end() || !exp->is_number() || std::floor(exp->get<double>()) < static_cast<double>(now)) {
    return std::nullopt;
  }
  auto cnf = claims->find(kConfirmation);
  auto sub = claims->find(kSubject);
  if (cnf == claims->end() || !cnf->is_object() || sub == claims->end() || !sub->is_string()) {
    logging::Warn().Msg("Key token carries no key identity");
    return std::nullopt;
  }
  auto thumbprint = cnf->find(kThumbprint);
  // The common name may be empty, the thumbprint may not: it is what ties the token to one
  // certificate.
  if (thumbprint == cnf->end() || !thumbprint->is_string() || thumbprint->get<std::string>().empty()) {
    logging::Warn().Msg("Key token carries no key identity");
    return std::nullopt;
  }
  return KeyIdentity{thumbprint->get<std::string>(), sub->get<std::string>()};
}

}  // namespace ostrel::session
