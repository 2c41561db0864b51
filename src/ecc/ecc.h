// Key agreement of the parameter exchange: reads the key's ECDH parameters,
// makes a fresh server key pair on the key's curve (X25519 or P-256), and
// returns the server's public parameters for the reply with the raw shared
// secret. The server key pair lives only for one call and is never kept.
//
// Every function here is thread-safe and has no state. An error means the
// key's point was unusable or the curve refused the computation; no partial
// result is ever returned.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostrel::ecc {

enum class Curve { kX25519, kP256 };

// The TLS named-curve identifier that selects X25519; any other selects P-256.
inline constexpr std::uint16_t kCurveIdX25519 = 0x001D;

struct CurveInformation {
  // One length byte (0x20 X25519, 0x41 P-256), then the server's public key:
  // the 32-byte u-coordinate or the 65-byte uncompressed point.
  std::vector<std::uint8_t> PublicParams;
  // The raw ECDH secret, 32 bytes for both curves. The session key is its
  // first 16 bytes. Never log it.
  std::vector<std::uint8_t> SharedKey;
};

// The whole key agreement for one session. `parameters` is either a
// named-curve record (3, curve id big-endian, a length byte that is not
// trusted, the point) or a bare uncompressed P-256 point. Errors:
// "failed generate public key: ..." (no point, wrong length, compressed, not
// on the curve), "failed generate private key: ...",
// "failed generate shared key: ..." (e.g. a low-order X25519 point).
Result<CurveInformation> HandleMBEDCurve(std::span<const std::uint8_t> parameters);
// The same over a protobuf `bytes` field, which arrives as std::string.
Result<CurveInformation> HandleMBEDCurve(std::string_view parameters);

}  // namespace ostrel::ecc
