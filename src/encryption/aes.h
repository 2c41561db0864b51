// The payload cipher of the key link: AES-128 in counter mode (NIST SP
// 800-38A) with the whole 16-byte IV as a 128-bit big-endian counter. Every
// encrypted payload is a fresh random IV followed by the ciphertext, so it is
// 16 bytes longer than the plaintext. There is no authentication tag; the
// payload CRC inside the encryption is the only check.
//
// An AESCipher is keyed once (per session key) and then used for any number of
// payloads, each with its own IV, by one thread. It wipes its key
// copy when destroyed.
//
// Each IV is set through OpenSSL's documented calls only. A payload of up
// to `counterBlocksUpTo` bytes is AES-128-ECB over its counter blocks,
// XORed over the data: no per-payload set-up at all, which is what a short
// payload mostly costs. A longer one sets its IV on the keyed AES-128-CTR
// context with EVP_EncryptInit_ex2. Both give the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace ostrel::encryption {

inline constexpr std::size_t kAESKeySize = 16;
inline constexpr std::size_t kIVSize = 16;
// Payloads up to this size go through the counter blocks: the largest size
// at which `scripts/bench link` shows them clearly ahead of the init (rows
// link.aes.blocks.<size> against link.aes.init.<size>); from about 1.5 KiB
// on the init is the faster.
inline constexpr std::size_t kCounterBlocksUpTo = 1024;

class AESCipher {
 public:
  AESCipher(AESCipher&&) noexcept;
  AESCipher& operator=(AESCipher&&) noexcept;
  ~AESCipher();

  // IV followed by the ciphertext; fails only when the random source or
  // OpenSSL does.
  Result<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> plaintext);
  // The plaintext of IV followed by ciphertext; input shorter than the IV is
  // refused.
  Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> data);

  // The same into the caller's buffer, with no allocation: `out` must be
  // exactly as long as the result (the plaintext plus the IV for EncryptTo,
  // the data less the IV for DecryptTo) and must not overlap the input.
  Status EncryptTo(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  Status DecryptTo(std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

  // As many random bytes as the key is long (16), from the secure random
  // source; IVs are drawn ahead in a per-thread pool that a fork empties.
  Result<std::vector<std::uint8_t>> GenerateIV() const;

 private:
  friend Result<AESCipher> NewAESCipher(std::span<const std::uint8_t> key, std::size_t counterBlocksUpTo);
  AESCipher() = default;
  Status Apply(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out);
  Status ApplyCounterBlocks(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out);

  std::array<std::uint8_t, kAESKeySize> key{};
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> block;   // keyed AES-128-CTR, its IV set per payload
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> blocks;  // keyed AES-128-ECB, no padding
  std::size_t counterBlocksUpTo = kCounterBlocksUpTo;
};

// Refuses every key that is not exactly 16 bytes: "iv length or key length
// error". `counterBlocksUpTo` moves the size up to which payloads go through
// the counter blocks; only the benchmark and the tests, which measure and
// check both ways at every size, set it.
Result<AESCipher> NewAESCipher(std::span<const std::uint8_t> key, std::size_t counterBlocksUpTo = kCounterBlocksUpTo);

// Fills `out` from the cryptographically secure random source.
Status RandomBytes(std::span<std::uint8_t> out);

// The text of OpenSSL's last queued error (or "unknown error"), queue cleared.
std::string OpenSSLError();

}  // namespace ostrel::encryption
