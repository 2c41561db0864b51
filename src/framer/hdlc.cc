#include "framer/hdlc.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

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

#if defined(__SSE2__)
__m128i Equals(__m128i v, std::uint8_t b) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b))); }
#endif

// A set of byte values, tested one byte or (with SSE2) 16 bytes at a time.
template <std::uint8_t... Members>
struct ByteSet {
  static constexpr bool Has(std::uint8_t b) { return ((b == Members) || ...); }
#if defined(__SSE2__)
  static __m128i Hits(__m128i v) {
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, Equals(v, Members))), ...);
    return hits;
  }
#endif
};

// The bytes a sender stuffs; the bytes a receiver must look at.
using Stuffed = ByteSet<kFlag, kEscape, 0x08, 0x7F>;
using Marks = ByteSet<kFlag, kEscape>;

// Copies bytes from in to out up to the first one in Set, or all n; returns
// how many were copied. Whole 16-byte blocks may be stored beyond that byte,
// never beyond out + n.
template <class Set>
std::size_t copyUntil(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  std::size_t done = 0;
#if defined(__SSE2__)
  for (; done + 16 <= n; done += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done), v);
    if (const int mask = _mm_movemask_epi8(Set::Hits(v)); mask != 0) {
      return done + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; done < n && !Set::Has(in[done]); ++done) out[done] = in[done];
  return done;
}

std::uint8_t* addByte(std::uint8_t* out, std::uint8_t b) {
  if (Stuffed::Has(b)) {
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
  std::vector<std::uint8_t> out(MaxFrameSize(body.size()));
  out.resize(FrameTo({body}, out));
  return out;
}

std::size_t HDCLFramer::FrameTo(std::initializer_list<std::span<const std::uint8_t>> parts,
                                std::span<std::uint8_t> out) const {
  std::uint16_t crc = 0xFFFF;
  std::size_t total = 0;
  for (auto part : parts) crc = CRC16Update(crc, part), total += part.size();
  // A caller's sizing fault, never the input's.
  if (out.size() < MaxFrameSize(total)) throw std::length_error("frame output smaller than MaxFrameSize");
  const std::uint16_t fcs = crc ^ 0xFFFF;
  // Room for the worst case was checked, so the frame is written through a
  // plain pointer.
  std::uint8_t* p = out.data();
  *p++ = kFlag;
  for (auto part : parts) {
    const std::uint8_t* in = part.data();
    std::size_t left = part.size();
    while (left > 0) {
      const std::size_t plain = copyUntil<Stuffed>(in, left, p);
      in += plain, p += plain, left -= plain;
      if (left > 0) p = addByte(p, *in++), --left;
    }
  }
  p = addByte(p, static_cast<std::uint8_t>(fcs));
  p = addByte(p, static_cast<std::uint8_t>(fcs >> 8));
  *p++ = kFlag;
  return static_cast<std::size_t>(p - out.data());
}

void HDCLFramer::clear() {
  frameIndex = 0;
  validFrame = false;
  escapeCharacter = false;
}

UnframeResult HDCLFramer::UnframeBlock(std::span<const std::uint8_t>& rest) {
  const std::uint8_t* p = rest.data();
  const std::uint8_t* const end = p + rest.size();
  UnframeResult result;
  // The state is kept in locals while bytes are copied (a store through a
  // byte pointer may alias the members and would force reloading them) and
  // handed back around the full state machine.
  std::uint8_t* data = buffer.data();
  std::size_t capacity = buffer.size();
  std::int32_t index = frameIndex;
  bool escaped = escapeCharacter;
  while (p < end) {
    if (!validFrame) {
      // Nothing counts before an opening flag.
      const void* flag = std::memchr(p, kFlag, static_cast<std::size_t>(end - p));
      if (flag == nullptr) {
        p = end;
        break;
      }
      p = static_cast<const std::uint8_t*>(flag);
    } else {
      // Room for the bytes Unframe would store without a further check:
      // short of the byte that reaches the limit, within the room allocated.
      std::size_t room = 0;
      if (index + 1 < maxLength) {
        room = std::min(static_cast<std::size_t>(maxLength - 1 - index), capacity - static_cast<std::size_t>(index));
      }
      if (!escaped) {
        // The plain run, up to a flag or an escape; the byte that stops it
        // takes the full state machine, but for a plain escape.
        const std::size_t n = copyUntil<Marks>(p, std::min(room, static_cast<std::size_t>(end - p)), data + index);
        index += static_cast<std::int32_t>(n);
        p += n;
        if (p == end) break;
        if (*p == kEscape && index < maxLength) {
          escaped = true;
          ++p;
          continue;
        }
      } else if (*p != kFlag && *p != kEscape && room > 0) {
        data[static_cast<std::size_t>(index++)] = static_cast<std::uint8_t>(*p++ ^ kStuffXor);
        escaped = false;
        continue;
      }
    }
    frameIndex = index, escapeCharacter = escaped;
    result = unframeSlow(*p++);
    index = frameIndex, escaped = escapeCharacter;
    data = buffer.data(), capacity = buffer.size();
    if (result.length != 0) break;
  }
  frameIndex = index, escapeCharacter = escaped;
  rest = rest.subspan(static_cast<std::size_t>(p - rest.data()));
  return result;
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
