#include "pb/encoding.h"

#include <fmt/format.h>

namespace ostrel::pb {

std::uint32_t DoubleToFixed(double degrees) {
  double units = degrees / 180.0 * 2147483648.0;
  // Positions come from outside; keep the conversion defined for any value
  // (NaN and values beyond 64 bits would be undefined behaviour). Real
  // positions lie well inside the range.
  if (!(units > -9.2e18 && units < 9.2e18)) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(units));
}

double FixedToDouble(std::uint32_t raw) {
  if (raw == kNoPosition) return 0.0;
  return static_cast<double>(static_cast<std::int32_t>(raw)) * 180.0 * 4.656612873077393e-10;
}

std::array<std::uint8_t, 5> TagToBytes(std::uint64_t tag) {
  return {static_cast<std::uint8_t>(tag >> 32), static_cast<std::uint8_t>(tag >> 24),
          static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag)};
}

std::uint64_t BytesToTag(std::span<const std::uint8_t> data) {
  std::uint64_t tag = 0;
  for (std::uint8_t b : data) tag = (tag << 8) | b;  // earlier bytes shift out
  return tag;
}

std::uint64_t BytesToTag(std::string_view data) {
  return BytesToTag(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string KeyVersionToString(std::uint32_t version) {
  return fmt::format("{}.{}.{}", (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
}

std::string_view Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  // Step back over continuation bytes so no character is split; a valid
  // character has at most three of them.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max;  // not UTF-8 here anyway
  return text.substr(0, cut);
}

std::string BufferTypeName(int type) {
  if (BufferType_IsValid(type)) return BufferType_Name(static_cast<BufferType>(type));
  return std::to_string(type);
}

std::string BufferTypeName(BufferType type) { return BufferTypeName(static_cast<int>(type)); }

}  // namespace ostrel::pb
