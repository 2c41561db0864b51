// Byte buffers kept between uses (per session, per encoder): they grow to
// the largest use and are never shrunk, so a steady stream of payloads
// allocates and zero-fills nothing after the first of each size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::common {

// The first n bytes of `buffer`, grown to n when shorter. Bytes already there
// are left as they are, for the caller to overwrite.
inline std::span<std::uint8_t> Room(std::vector<std::uint8_t>& buffer, std::size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return std::span(buffer).first(n);
}

}  // namespace ostrel::common
