#include "framer/crc16.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_CRC16_CLMUL 1
#endif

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

namespace {

std::uint16_t SliceBy8(std::uint16_t crc, const std::uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    std::uint32_t lo = (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8) ^ crc;
    crc = static_cast<std::uint16_t>(kSlices[7][lo & 0xFF] ^ kSlices[6][lo >> 8] ^ kSlices[5][p[2]] ^
                                     kSlices[4][p[3]] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^
                                     kSlices[0][p[7]]);
  }
  for (; n > 0; --n, ++p) crc = crc16(crc, *p);
  return crc;
}

#if defined(OSTREL_CRC16_CLMUL)
// Folding with carry-less multiplication. In the reflected bit order a
// 16-byte block loaded little-endian holds x^127 in bit 0. Moving a block
// forward by d bits multiplies it by x^d; the low and high halves are
// multiplied by x^(d+64) and x^d mod P separately. The product of two
// reflected operands comes out one bit short of the block's layout, so each
// constant is x^(e-1) mod P, bit-reversed into 64 bits. What is left at the
// end is one block congruent to everything before it, finished by table.
constexpr std::uint64_t XPowModP(unsigned e) {
  std::uint32_t r = 1;  // x^0, normal bit order, polynomial 0x11021
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  std::uint64_t rev = 0;
  for (int d = 0; d < 16; ++d) {
    if (r & (1u << d)) rev |= std::uint64_t{1} << (63 - d);
  }
  return rev;
}

struct FoldConstants {
  std::uint64_t lo, hi;  // multipliers of the low and the high half
};
constexpr FoldConstants Fold(unsigned bits) { return {XPowModP(bits + 64 - 1), XPowModP(bits - 1)}; }

constexpr FoldConstants kFold128 = Fold(128), kFold512 = Fold(512);

__attribute__((target("pclmul,sse2"))) inline __m128i FoldInto(__m128i acc, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x00), _mm_clmulepi64_si128(acc, k, 0x11)),
                       next);
}

// n >= 64; returns the CRC of all whole 16-byte blocks, the rest left to the caller.
__attribute__((target("pclmul,sse2"))) std::uint16_t FoldBlocks(std::uint16_t crc, const std::uint8_t* p,
                                                                 std::size_t blocks) {
  auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // The start value enters as the first two message bytes XORed with it.
  __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
  __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
  p += 64, blocks -= 4;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512.hi), static_cast<long long>(kFold512.lo));
  for (; blocks >= 4; blocks -= 4, p += 64) {
    a0 = FoldInto(a0, k512, load(p));
    a1 = FoldInto(a1, k512, load(p + 16));
    a2 = FoldInto(a2, k512, load(p + 32));
    a3 = FoldInto(a3, k512, load(p + 48));
  }
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.hi), static_cast<long long>(kFold128.lo));
  __m128i acc = FoldInto(FoldInto(FoldInto(a0, k128, a1), k128, a2), k128, a3);
  for (; blocks > 0; --blocks, p += 16) acc = FoldInto(acc, k128, load(p));
  std::uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rest), acc);
  return SliceBy8(0, rest, sizeof rest);
}

bool HasCLMUL() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  return has;
}
#endif

}  // namespace

std::uint16_t CRC16Update(std::uint16_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
#if defined(OSTREL_CRC16_CLMUL)
  // Folding pays from a few blocks on; shorter data goes by table.
  if (n >= 128 && HasCLMUL()) {
    const std::size_t blocks = n / 16;
    crc = FoldBlocks(crc, p, blocks);
    p += blocks * 16, n -= blocks * 16;
  }
#endif
  return SliceBy8(crc, p, n);
}

std::uint16_t CRC16(std::span<const std::uint8_t> data) { return CRC16Update(0xFFFF, data); }

namespace {

// The payload's CRC goes low byte first.
void StoreCRC16(std::uint16_t crc, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(crc);
  out[1] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace

std::vector<std::uint8_t> CRC16Payload(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(data.size() + 2);
  std::copy(data.begin(), data.end(), out.begin());
  StoreCRC16(CRC16(data), out.data() + data.size());
  return out;
}

void AppendCRC16(std::vector<std::uint8_t>& data) {
  const std::uint16_t crc = CRC16(data);
  const std::size_t n = data.size();
  data.resize(n + 2);
  StoreCRC16(crc, data.data() + n);
}

CRC16Check CRC16Valid(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return {false, {}};
  return {CRC16(data) == 0, data.first(data.size() - 2)};
}

}  // namespace ostrel::framer
