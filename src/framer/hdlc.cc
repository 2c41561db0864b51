#include "framer/hdlc.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/logging.h"
#include "framer/crc16.h"

namespace ostrel::framer {
namespace {

constexpr std::uint8_t kFlag = 0x7E;
constexpr std::uint8_t kEscape = 0x7D;
constexpr std::uint8_t kStuffXor = 0x20;
// CRC16 over an intact frame's body and FCS always ends here.
constexpr std::uint16_t kGoodResidue = 0xF0B8;

const logging::Logger& Log() {
  static const logging::Logger log{"crc"};
  return log;
}

constexpr bool IsEscapeCharacter(std::uint8_t b) { return b == 0x7E || b == 0x7D || b == 0x08 || b == 0x7F; }

// Copies a run of bytes that need no stuffing as far as it goes in whole
// 16-byte blocks; returns how many bytes were copied.
std::size_t copyPlainBlocks(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t done = 0;
#if defined(__SSE2__)
  const __m128i flag = _mm_set1_epi8(0x7E), escape = _mm_set1_epi8(0x7D), bs = _mm_set1_epi8(0x08),
                del = _mm_set1_epi8(0x7F);
  for (; done + 16 <= n; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, escape)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, bs), _mm_cmpeq_epi8(v, del)));
    if (_mm_movemask_epi8(hit) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), v);
  }
#else
  (void)in, (void)n, (void)out;
#endif
  return done;
}

std::uint8_t* addByte(std::uint8_t* out, std::uint8_t b) {
  if (IsEscapeCharacter(b)) {
    *out++ = kEscape;
    *out++ = b ^ kStuffXor;
  } else {
    *out++ = b;
  }
  return out;
}

}  // namespace

// Room for a whole frame up front, so collecting rarely grows; bounded for
// framers made with an unusually large limit.
HDCLFramer::HDCLFramer(std::int32_t maxLength) : maxLength(maxLength) {
  buffer.resize(maxLength > 0 ? std::min<std::size_t>(static_cast<std::size_t>(maxLength), 1 << 16) : 0);
}

HDCLFramer NewHDLCFramer(std::int32_t maxLength) { return HDCLFramer(maxLength); }

std::vector<std::uint8_t> HDCLFramer::Frame(std::span<const std::uint8_t> body) const {
  std::uint16_t fcs = CRC16(body) ^ 0xFFFF;
  // Room for the worst case (every byte stuffed), written through a plain
  // pointer, then cut to the length used.
  std::vector<std::uint8_t> out(2 * body.size() + 6);
  std::uint8_t* p = out.data();
  *p++ = kFlag;
  const std::uint8_t* in = body.data();
  std::size_t left = body.size();
  while (left > 0) {
    const std::size_t plain = copyPlainBlocks(in, left, p);
    in += plain, p += plain, left -= plain;
    // The block that holds a stuffed byte (or the tail), byte by byte.
    for (std::size_t k = std::min<std::size_t>(left, 16); k > 0; --k, --left) p = addByte(p, *in++);
  }
  p = addByte(p, static_cast<std::uint8_t>(fcs));
  p = addByte(p, static_cast<std::uint8_t>(fcs >> 8));
  *p++ = kFlag;
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

void HDCLFramer::clear() {
  frameIndex = 0;
  validFrame = false;
  escapeCharacter = false;
}

UnframeResult HDCLFramer::unframeSlow(std::uint8_t b) {
  if (!validFrame) {
    if (b == kFlag) validFrame = true;
    return {};
  }
  if (b == kFlag) {
    // A flag ends the frame being collected, even right after an escape; it
    // never opens the next one.
    if (frameIndex < 3) {
      Log().Warn().Msg("Not enough to caluclate CRC");
      clear();
      return {};
    }
    std::span<const std::uint8_t> collected(buffer.data(), static_cast<std::size_t>(frameIndex));
    if (CRC16(collected) != kGoodResidue) {
      Log().Warn().Msg("CRC Error detected");
      clear();
      return {-1, {}};
    }
    UnframeResult result{frameIndex - 2, {collected.begin(), collected.end() - 2}};
    clear();
    return result;
  }
  if (b == kEscape) {
    escapeCharacter = true;  // two escapes in a row act as one
  } else {
    if (static_cast<std::size_t>(frameIndex) == buffer.size()) buffer.resize(buffer.size() * 2 + 64);
    buffer[static_cast<std::size_t>(frameIndex++)] = escapeCharacter ? static_cast<std::uint8_t>(b ^ kStuffXor) : b;
    escapeCharacter = false;
  }
  if (frameIndex >= maxLength) clear();  // abandoned without a word
  return {};
}

}  // namespace ostrel::framer
