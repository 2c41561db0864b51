/*
 * Builds and checks compact HMAC-signed tokens. Signing joins the base64url forms of header and
 * claims with a dot and appends the MAC of that text. Verifying splits at the dots, picks the
 * algorithm from the caller's list, recomputes the MAC over the token's own bytes, and only after
 * a match decodes the claims and tests their times. Both directions share Hmac(), and each step
 * hands its failure back as an error Result.
 */
#include "common/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/json_depth.h"

namespace ostrel::common {
namespace {

// The switch covers all three enumerators, so null comes back only for a value outside the enum.
const EVP_MD* Digest(JwtAlgorithm alg) {
  switch (alg) {
    case JwtAlgorithm::kHS256: return EVP_sha256();
    case JwtAlgorithm::kHS384: return EVP_sha384();
    case JwtAlgorithm::kHS512: return EVP_sha512();
  }
  return nullptr;
}

Result<std::vector<std::uint8_t>> Hmac(JwtAlgorithm alg, std::string_view secret, std::string_view data) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? &kEmpty : static_cast<const void*>(secret.data());
  if (HMAC(Digest(alg), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr) {
    return Fail("failed compute HMAC");
  }
  // The buffer starts at the largest digest size and is cut to what HMAC reported, 32 bytes for
  // HS256. VerifyJwt compares lengths first, so leftover bytes would make every signature fail.
  out.resize(len);
  return out;
}

// Serves header and claims alike; `what` names the part in the error text. The depth check has to
// come before the parse, and text nested too deep gets the same error as text that is not an
// object.
Result<nlohmann::json> DecodeJsonSegment(std::string_view segment, const char* what) {
  auto bytes = base64::DecodeURL(segment);
  if (!bytes) return Fail(fmt::format("token is malformed: could not base64 decode {}", what));
  // Claims are copied and compared after parsing, which recurses.
  if (JsonTooDeepAt(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    return Fail(fmt::format("token is malformed: {} is not a JSON object", what));
  }
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
  // next test catches.
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return Fail(fmt::format("token is malformed: {} is not a JSON object", what));
  }
  return json;
}

// The time claim as a number; none when absent.
Result<std::optional<double>> TimeClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  // An absent claim is a success holding an empty optional, so callers test twice: first the
  // Result for an error, then the optional for presence.
  if (it == claims.end()) return std::optional<double>();
  if (!it->is_number()) return Fail(fmt::format("{} claim is not a number", name));
  return std::optional<double>(it->get<double>());
}

}  // namespace

std::string_view JwtAlgorithmName(JwtAlgorithm alg) {
  switch (alg) {
    case JwtAlgorithm::kHS256: return "HS256";
    case JwtAlgorithm::kHS384: return "HS384";
    case JwtAlgorithm::kHS512: return "HS512";
  }
  return "";
}

std::int64_t JwtNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::string> SignJwt(JwtAlgorithm alg, std::string_view secret, const nlohmann::json& claims) {
  if (!claims.is_object()) return Fail("failed sign token: claims are not a JSON object");
  nlohmann::json header = {{"alg", std::string(JwtAlgorithmName(alg))}, {"typ", "JWT"}};
  // The MAC covers exactly this text, dot included. It is built once and reused in the result
  // because any difference between signed and sent bytes would break verification.
  std::string signing_input = base64::EncodeURL(header.dump()) + "." + base64::EncodeURL(claims.dump());
  auto mac = Hmac(alg, secret, signing_input);
  if (!mac) return Fail("failed sign token", mac.error());
  return signing_input + "." + base64::EncodeURL(*mac);
}

Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret,
                                 std::initializer_list<JwtAlgorithm> allowed, std::int64_t now_unix) {
  // The conversion to a vector selects the other overload; passing the list on as it is would call
  // this function again without end.
  return VerifyJwt(token, secret, std::vector<JwtAlgorithm>(allowed), now_unix);
}

Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret,
                                 const std::vector<JwtAlgorithm>& allowed, std::int64_t now_unix) {
  auto first = token.find('.');
  // A missing first dot carries npos over into `second`, so one test below covers both cases.
  // "a.b.c" gives 1 and 3; "a.b" leaves `second` at npos; "a.b.c.d" fails on its third dot.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail("token is malformed: token contains an invalid number of segments");
  }
  auto header = DecodeJsonSegment(token.substr(0, first), "header");
  if (!header) return Fail(header.error());

  auto alg_it = header->find("alg");
  // A missing or non-text "alg" becomes the empty name, which equals none of the three algorithm
  // names and so ends in the error below.
  std::string alg_name = alg_it != header->end() && alg_it->is_string() ? alg_it->get<std::string>() : "";
  const JwtAlgorithm* alg = nullptr;
  for (const auto& a : allowed) {
    if (JwtAlgorithmName(a) == alg_name) alg = &a;
  }
  if (alg == nullptr) {
    // The name comes from outside: keep it short in the error text.
    std::string shown = alg_it == header->end() ? "<none>" : alg_it->is_string() ? alg_name : alg_it->dump();
    if (shown.size() > 32) shown = shown.substr(0, 32) + "...";
    return Fail(fmt::format("unexpected signing method: {}", shown));
  }

  auto signature = base64::DecodeURL(token.substr(second + 1));
  if (!signature) return Fail("token is malformed: could not base64 decode signature");
  // Computed over the received characters up to the second dot, not over re-encoded JSON, whose
  // key order or spacing could differ from what the issuer signed.
  auto expected = Hmac(*alg, secret, token.substr(0, second));
  if (!expected) return Fail(expected.error());
  // The size test must come first: CRYPTO_memcmp reads expected->size() bytes from both buffers
  // and would run past a shorter signature.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return Fail("signature is invalid");
  }

  auto claims = DecodeJsonSegment(token.substr(first + 1, second - first - 1), "claims");
  if (!claims) return Fail(claims.error());
  const double now = static_cast<double>(now_unix);
  auto exp = TimeClaim(*claims, "exp");
  if (!exp) return Fail(exp.error());
  // The fraction of "exp" is dropped: 100.9 counts as 100, accepted when now is 100 and refused at
  // 101. "nbf" and "iat" below are compared unrounded, so 100.5 is still in the future at 100.
  if (*exp && std::floor(**exp) < now) return Fail("token is expired");
  auto nbf = TimeClaim(*claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (*nbf && **nbf > now) return Fail("token is not valid yet");
  auto iat = TimeClaim(*claims, "iat");
  if (!iat) return Fail(iat.error());
  if (*iat && **iat > now) return Fail("token used before issued");
  return *claims;
}

}  // namespace ostrel::common
