// Session-cache tokens of the key link: HS256 JSON Web Tokens that a key
// hands back in a later parameter exchange instead of its certificate proof.
//
// A token is bound to the key identity that was proven when it was issued:
// the SHA-256 fingerprint of the key's certificate (RFC 8705 "cnf" claim,
// "x5t#S256") and the certificate subject's common name ("sub"). Without
// this binding any key holding any unexpired token would pass as proven.
// The token stays opaque to keys, so the wire does not change.
//
// Tokens are never logged, not even in error texts. All functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cert/key_service.h"
#include "common/error.h"

namespace ostrel::session {

// Who a key proved to be: its certificate's fingerprint and subject CN.
struct KeyIdentity {
  std::string Fingerprint;  // base64url (no padding) SHA-256 of the certificate's DER
  std::string CommonName;   // the subject's common name, may be empty
  friend bool operator==(const KeyIdentity&, const KeyIdentity&) = default;
};

// The identity of a parsed certificate; an error only when OpenSSL cannot
// hash it.
Result<KeyIdentity> IdentityOf(const cert::X509Certificate& certificate);

// Tokens are issued and accepted only with a positive lifetime; zero or
// less switches them off.
inline bool TokensEnabled(std::chrono::nanoseconds lifetime) { return lifetime > std::chrono::nanoseconds::zero(); }

struct SignedToken {
  std::string Token;
  std::int64_t Expire = 0;  // the "exp" claim, Unix seconds
};

// A new HS256 token with "nbf" now, "exp" now plus `lifetime` (whole Unix
// seconds) and the identity claims.
Result<SignedToken> signToken(std::string_view secret, std::chrono::nanoseconds lifetime,
                              const KeyIdentity& identity);

// The identity a token proves, or none. Tokens signed with HS256, HS384 or
// HS512 under `secret` are read; a token that fails to parse (bad signature,
// other algorithm, expired, not yet valid, issued in the future) logs
// "Could not parse key token. <reason>". A token without a numeric "exp" or
// without the identity claims proves nothing.
std::optional<KeyIdentity> validateToken(std::string_view secret, std::string_view token);

}  // namespace ostrel::session
