// Field encodings of the key link shared by the schedule conversion, the key
// details and the event upload. All functions are pure and never fail.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pb/vorn.pb.h"

namespace ostrel::pb {

// Transaction.pin_code of a lock without a PIN code (the domain model's
// "no valid lock serial" value too).
inline constexpr std::uint32_t kPinPlaceholder = 0x12345678;

// A received position field of this raw value means "no position".
inline constexpr std::uint32_t kNoPosition = 0xFFFFFFFF;

// Display texts are cut to this many bytes before they go to a key.
inline constexpr std::size_t kMaxDisplayText = 31;

// Degrees as signed 32-bit fixed point, 2^31 units to 180 degrees.
std::uint32_t DoubleToFixed(double degrees);
// The reverse; kNoPosition reads as 0.0.
double FixedToDouble(std::uint32_t raw);

// The low 40 bits of an RF identifier, most significant byte first.
std::array<std::uint8_t, 5> TagToBytes(std::uint64_t tag);
// Most significant byte first; only the last 8 bytes count, empty is 0.
std::uint64_t BytesToTag(std::span<const std::uint8_t> data);
std::uint64_t BytesToTag(std::string_view data);

// "major.minor.patch" from bits 23-16, 15-8 and 7-0.
std::string KeyVersionToString(std::uint32_t version);

// The text whole when it fits in max bytes, else its longest prefix of whole
// UTF-8 characters that fits (a view into `text`).
std::string_view Clip(std::string_view text, std::size_t max);

// The command's name, or its decimal number when the schema names none.
std::string BufferTypeName(BufferType type);
std::string BufferTypeName(int type);

}  // namespace ostrel::pb
