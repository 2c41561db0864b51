#include "framer/crc16.h"

#include <algorithm>

namespace ostrel::framer {
namespace {

constexpr std::array<std::uint16_t, 256> MakeTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t v = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0x8408) : (v >> 1);
    table[i] = v;
  }
  return table;
}

// Slicing by eight: slice[k][i] is the CRC step of byte i followed by k zero
// bytes, so eight bytes take eight independent lookups instead of a chain of
// eight dependent ones. Same result as crc16 applied byte by byte.
constexpr std::array<std::array<std::uint16_t, 256>, 8> MakeSlices() {
  std::array<std::array<std::uint16_t, 256>, 8> slice{};
  slice[0] = MakeTable();
  for (int k = 1; k < 8; ++k) {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t prev = slice[k - 1][i];
      slice[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ slice[0][prev & 0xFF]);
    }
  }
  return slice;
}

constinit const auto kSlices = MakeSlices();

}  // namespace

constinit const std::array<std::uint16_t, 256> crc16Table = MakeTable();
static_assert(MakeTable()[1] == 0x1189 && MakeTable()[128] == 0x8408 && MakeTable()[255] == 0x0F78);

std::uint16_t CRC16Update(std::uint16_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint32_t lo = (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8) ^ crc;
    crc = static_cast<std::uint16_t>(kSlices[7][lo & 0xFF] ^ kSlices[6][lo >> 8] ^ kSlices[5][p[2]] ^
                                     kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^
                                     kSlices[0][p[7]]);
  }
  for (; n > 0; --n, ++p) crc = crc16(crc, *p);
  return crc;
}

std::uint16_t CRC16(std::span<const std::uint8_t> data) { return CRC16Update(0xFFFF, data); }

std::vector<std::uint8_t> CRC16Payload(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.size() + 2);
  std::copy(data.begin(), data.end(), out.begin());
  std::uint16_t crc = CRC16(data);
  out[data.size()] = static_cast<std::uint8_t>(crc);
  out[data.size() + 1] = static_cast<std::uint8_t>(crc >> 8);
  return out;
}

CRC16Check CRC16Valid(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return {false, {}};
  return {CRC16(data) == 0, data.first(data.size() - 2)};
}

}  // namespace ostrel::framer
