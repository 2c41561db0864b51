// HDLC-style framing of the key link.
//
// Frame wraps a body as 7E, body, FCS (CRC-16/X.25, low byte first), 7E,
// stuffing 7E 7D 08 7F as 7D, byte^0x20. Unframe rebuilds bodies from the
// received stream (one byte at a time, or a block at a time): every frame needs its own opening flag
// (the flag that closes one frame never opens the next), a frame that reaches
// maxLength de-stuffed bytes is dropped silently, a bad FCS or a frame too
// short to hold one is dropped with a warning (module "crc"). Unframe has no
// I/O and no clock and accepts any byte sequence.
//
// Thread safety: one framer belongs to one session's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace ostrel::framer {

struct UnframeResult {
  // > 0: a good frame of this many bytes ended; -1: an FCS failure; 0: no frame.
  std::int32_t length = 0;
  std::vector<std::uint8_t> frame;  // the de-stuffed body, without the FCS
};

class HDCLFramer {
 public:
  explicit HDCLFramer(std::int32_t maxLength);

  // The complete frame, flags included. Touches no receiver state.
  std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> body) const;

  // The longest frame of a body of `bodySize` bytes: every byte stuffed,
  // the FCS too, and two flags.
  static constexpr std::size_t MaxFrameSize(std::size_t bodySize) { return 2 * bodySize + 6; }
  // The frame of the body made of `parts` back to back (header and payload
  // need not be joined first), written to the front of `out`, which holds
  // at least MaxFrameSize of the body; returns the frame's length. Bytes of
  // `out` beyond it are left as they were.
  std::size_t FrameTo(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) const;

  // Feeds bytes from the front of `rest` up to and including the first that
  // ends a frame (good or failed FCS), or all of them, and drops what it took
  // from `rest`. Gives the same results as feeding the same bytes one at a
  // time, however the stream is cut into blocks; runs without a flag or
  // escape are copied whole.
  UnframeResult UnframeBlock(std::span<const std::uint8_t>& rest);

  UnframeResult Unframe(std::uint8_t b) {
    // The common case, a plain byte inside a frame that stays under the
    // limit, is kept inline; everything else takes the full state machine.
    if (validFrame && !escapeCharacter && b != 0x7E && b != 0x7D && frameIndex + 1 < maxLength &&
        static_cast<std::size_t>(frameIndex) < buffer.size()) {
      buffer[static_cast<std::size_t>(frameIndex++)] = b;
      return {};
    }
    return unframeSlow(b);
  }

 private:
  UnframeResult unframeSlow(std::uint8_t b);
  void clear();

  // The de-stuffed body and FCS so far are buffer[0, frameIndex); the
  // vector's size is only the room allocated, grown as a frame needs it.
  std::vector<std::uint8_t> buffer;
  std::int32_t maxLength;
  bool validFrame = false;
  bool escapeCharacter = false;
  std::int32_t frameIndex = 0;
};

HDCLFramer NewHDLCFramer(std::int32_t maxLength);

}  // namespace ostrel::framer
