// CRC-16 of the key link: reflected CCITT polynomial (table 0x8408), start
// value 0xFFFF, no final complement (CRC-16/MCRF4XX). The frame check
// sequence is CRC16 XOR 0xFFFF (CRC-16/X.25); the envelope payload carries
// CRC16 itself, low byte first. Pure functions; the table is constant.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel::framer {

extern const std::array<std::uint16_t, 256> crc16Table;

// One table step: the running CRC after byte b.
inline std::uint16_t crc16(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>((crc >> 8) ^ crc16Table[(crc ^ b) & 0xFF]);
}

std::uint16_t CRC16(std::span<const std::uint8_t> data);
// CRC16 continued from a running value (start with 0xFFFF).
std::uint16_t CRC16Update(std::uint16_t crc, std::span<const std::uint8_t> data);

// data followed by its CRC16, low byte first.
std::vector<std::uint8_t> CRC16Payload(std::span<const std::uint8_t> data);
// The same in place: appends the CRC16 of what `data` holds.
void AppendCRC16(std::vector<std::uint8_t>& data);

struct CRC16Check {
  bool valid;
  std::span<const std::uint8_t> data;  // the input without its last two bytes
};
// Valid when the last two bytes are the CRC16 of the bytes before them (the
// CRC over everything is then 0). Fewer than two bytes: invalid, empty data.
CRC16Check CRC16Valid(std::span<const std::uint8_t> data);

}  // namespace ostrel::framer
