/*
 * Turns bytes into Base64 text and back for two alphabets. The public functions only choose an
 * alphabet or its reverse table and whether padding is used; one shared encoder and one shared
 * decoder do the work. No state is kept between calls, and refused text yields a failed Result
 * with no partial bytes.
 */
#include "common/base64.h"

#include <array>

namespace ostrel::base64 {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a byte value to its 6-bit digit, or to -1 when it is not in the alphabet. The 256 entries
// cover every unsigned char, so the decoder needs no range check.
constexpr std::array<std::int8_t, 256> Reverse(const char* alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kStdRev = Reverse(kStd);
constexpr auto kURLRev = Reverse(kURL);

std::string EncodeWith(const std::uint8_t* p, size_t n, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives 2 characters and two give 3; the unused low bits of the last character
  // are zero, as the decoder demands.
  size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = p[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> DecodeWith(std::string_view text, const std::array<std::int8_t, 256>& rev,
                                             bool padded) {
  size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    // At most two '=' are removed, so a third stays in the text and fails as a bad character:
    // "A===" becomes "A=".
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return Fail("illegal base64 data: bad length");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = rev[static_cast<unsigned char>(ch)];
    if (v < 0) return Fail("illegal base64 data: bad character");
    // "TQ" has digits 19 and 16: acc becomes 1232 with 12 bits, the top 8 give 77 and the low 4
    // are 0. "TR" would leave 1 and be refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or the text is not canonical.
  if (acc != 0) return Fail("illegal base64 data: trailing bits");
  if (padded && pad != 0 && (text.size() % 4) + pad != 4) return Fail("illegal base64 data: bad padding");
  return out;
}

}  // namespace

std::string Encode(std::span<const std::uint8_t> d) { return EncodeWith(d.data(), d.size(), kStd, true); }
std::string Encode(std::string_view d) {
  return EncodeWith(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), kStd, true);
}
Result<std::vector<std::uint8_t>> Decode(std::string_view text) { return DecodeWith(text, kStdRev, true); }

std::string EncodeURL(std::span<const std::uint8_t> d) { return EncodeWith(d.data(), d.size(), kURL, false); }
std::string EncodeURL(std::string_view d) {
  return EncodeWith(reinterpret_cast<const std::uint8_t*>(d.data()), d.size(), kURL, false);
}
Result<std::vector<std::uint8_t>> DecodeURL(std::string_view text) { return DecodeWith(text, kURLRev, false); }

}  // namespace ostrel::base64
