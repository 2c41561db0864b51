// JSON Web Tokens in compact form, signed with HMAC (HS256, HS384, HS512).
//
// Verification takes the caller's allow-list of algorithms: a token whose
// header names any other "alg" ("none", RS256, an HS variant the caller did
// not allow, ...) is refused before its signature is looked at. Signatures
// are compared in constant time. The time claims are checked against the
// caller's "now" (Unix seconds), each only when present: "exp" must not lie
// before now, "nbf" and "iat" not after it. The HMAC key is the bytes of the
// secret text. Errors never carry the secret or the token.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace ostrel::common {

enum class JwtAlgorithm { kHS256, kHS384, kHS512 };

// "HS256", "HS384", "HS512".
std::string_view JwtAlgorithmName(JwtAlgorithm alg);

// The token for `claims` (a JSON object) with the header {"alg": ..., "typ": "JWT"}.
Result<std::string> SignJwt(JwtAlgorithm alg, std::string_view secret, const nlohmann::json& claims);

// The claims of a valid token. Errors: "token is malformed: ...",
// "unexpected signing method: <alg>", "signature is invalid",
// "token is expired", "token is not valid yet", "token used before issued",
// "<claim> claim is not a number".
Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret,
                                 std::initializer_list<JwtAlgorithm> allowed, std::int64_t now_unix);
Result<nlohmann::json> VerifyJwt(std::string_view token, std::string_view secret,
                                 const std::vector<JwtAlgorithm>& allowed, std::int64_t now_unix);

// The current time in whole Unix seconds, the usual "now" of VerifyJwt.
std::int64_t JwtNow();

}  // namespace ostrel::common
