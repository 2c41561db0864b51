// Strict Base64: the standard alphabet with padding (RFC 4648 section 4) and
// the URL alphabet without padding (section 5). Decoding refuses anything but
// the canonical form: wrong length, stray characters, misplaced or missing
// padding, or non-zero trailing bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ostrel::base64 {

std::string Encode(std::span<const std::uint8_t> data);
std::string Encode(std::string_view data);
Result<std::vector<std::uint8_t>> Decode(std::string_view text);

std::string EncodeURL(std::span<const std::uint8_t> data);
std::string EncodeURL(std::string_view data);
Result<std::vector<std::uint8_t>> DecodeURL(std::string_view text);

}  // namespace ostrel::base64
