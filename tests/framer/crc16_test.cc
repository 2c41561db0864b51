/*
 * Checks a table-driven CRC-16 against fixed values and against its own one-byte step, then the
 * pair that appends a CRC to a payload and verifies it. The CRC starts at 0xFFFF and is returned
 * without a final inversion, so an empty input gives 0xFFFF.
 */
#include "framer/crc16.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ostrel::framer {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CRC16, TableAndCheckValues) {
  EXPECT_EQ(crc16Table[1], 0x1189);
  EXPECT_EQ(crc16Table[128], 0x8408);
  EXPECT_EQ(crc16Table[255], 0x0F78);
  EXPECT_EQ(CRC16(Bytes("123456789")), 0x6F91);
  EXPECT_EQ(CRC16(Bytes("123456789")) ^ 0xFFFF, 0x906E);  // CRC-16/X.25, the frame check
  EXPECT_EQ(CRC16({}), 0xFFFF);
}

TEST(CRC16, MatchesTheByteStepAtEveryLengthAndAlignment) {
  // Long enough for the block-folding path, with every tail length after it.
  std::vector<std::uint8_t> data(1200);
  // A fixed seed keeps the data the same on each run; the unsigned product wraps modulo 2^32.
  std::uint32_t x = 12345;
  for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t off = 0; off < 8; ++off) {
    // Tries lengths 0 to 40 one by one, then 77, 114, 151 to 200 one by one, then steps of 37.
    for (std::size_t n = 0; off + n <= data.size(); n += (n < 40 || (n >= 120 && n < 200) ? 1 : 37)) {
      std::uint16_t want = 0xFFFF;
      for (std::size_t i = off; i < off + n; ++i) want = crc16(want, data[i]);
      ASSERT_EQ(CRC16(std::span(data).subspan(off, n)), want) << off << " " << n;
    }
  }
}

TEST(CRC16, PayloadAppendsLowByteFirst) {
  EXPECT_EQ(CRC16Payload(std::vector<std::uint8_t>{0x08, 0x01}), (std::vector<std::uint8_t>{0x08, 0x01, 0xF1, 0x2F}));
  EXPECT_EQ(CRC16Payload({}), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST(CRC16, Valid) {
  auto digits = Bytes("123456789");
  // The CRC 0x6F91 travels as 0x91, 0x6F.
  auto good = Bytes("123456789\x91\x6F");
  auto check = CRC16Valid(good);
  EXPECT_TRUE(check.valid);
  EXPECT_EQ(std::vector<std::uint8_t>(check.data.begin(), check.data.end()), digits);

  std::vector<std::uint8_t> empty_payload{0xFF, 0xFF};
  check = CRC16Valid(empty_payload);
  EXPECT_TRUE(check.valid);
  EXPECT_TRUE(check.data.empty());

  // Fewer than two bytes cannot hold a CRC.
  for (auto shortData : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x42}}) {
    check = CRC16Valid(shortData);
    EXPECT_FALSE(check.valid);
    EXPECT_TRUE(check.data.empty());
  }

  // Turns '4' into '5', leaving the CRC stale.
  good[3] ^= 0x01;
  EXPECT_FALSE(CRC16Valid(good).valid);
  auto swapped = Bytes("123456789\x6F\x91");  // high byte first is wrong
  EXPECT_FALSE(CRC16Valid(swapped).valid);
}

}  // namespace
}  // namespace ostrel::framer
