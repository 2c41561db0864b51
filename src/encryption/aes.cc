#include "encryption/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "common/openssl_error.h"

namespace ostrel::encryption {
namespace {

// IVs are public, so they may be drawn ahead of use: one 4 KiB draw from the
// DRBG serves 256 payloads, where a draw per payload would cost more than
// encrypting the 4 KiB payload itself. Each thread has its own pool; a fork
// empties every pool so that parent and child never send the same IV.
std::atomic<unsigned> forkGeneration{0};

struct IVPool {
  std::array<std::uint8_t, 4096> bytes{};
  std::size_t used = bytes.size();
  unsigned generation = 0;
  ~IVPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Status TakeIV(std::span<std::uint8_t> out) {
  static const bool registered =
      (pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); }), true);
  (void)registered;
  thread_local IVPool pool;
  unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (pool.generation != generation) pool.used = pool.bytes.size(), pool.generation = generation;
  if (out.size() > pool.bytes.size()) return RandomBytes(out);
  if (pool.bytes.size() - pool.used < out.size()) {
    if (auto s = RandomBytes(pool.bytes); !s) return s;
    pool.used = 0;
  }
  std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), out.size(), out.begin());
  // Wipe what was handed out so no IV stays in the pool.
  std::fill_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.used), out.size(), 0);
  pool.used += out.size();
  return {};
}

}  // namespace

std::string OpenSSLError() { return common::TakeOpenSSLError().value_or("unknown error"); }

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Fail("random source failed: " + OpenSSLError());
  }
  return {};
}

void AESCipher::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// The moved-from key copy is wiped by its destructor.
AESCipher::AESCipher(AESCipher&&) noexcept = default;
AESCipher& AESCipher::operator=(AESCipher&&) noexcept = default;
AESCipher::~AESCipher() { OPENSSL_cleanse(key.data(), key.size()); }

namespace {

// Fetched once: an implicit fetch on every payload would cost a provider
// lookup under a lock.
struct Ciphers {
  EVP_CIPHER* ctr = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
};
const Ciphers& Fetched() {
  static const Ciphers ciphers;
  return ciphers;
}

// `n` bytes through a keyed context in calls that each fit its int length.
bool Update(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  constexpr std::size_t kMaxChunk = (INT_MAX / 2) & ~(kIVSize - 1);
  for (std::size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out + done, &written, in + done, chunk) != 1 || written != chunk) return false;
    done += static_cast<std::size_t>(chunk);
  }
  return true;
}

std::uint64_t BigEndian64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

void PutBigEndian64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// The counter blocks from `iv` on, the whole 16 bytes one 128-bit
// big-endian number that wraps from FF..FF to 00..00.
class CounterBlocks {
 public:
  explicit CounterBlocks(std::span<const std::uint8_t> iv)
      : high(BigEndian64(iv.data())), low(BigEndian64(iv.data() + 8)) {}
  void Next(std::uint8_t* block) {
    PutBigEndian64(block, high);
    PutBigEndian64(block + 8, low);
    if (++low == 0) ++high;
  }

 private:
  std::uint64_t high, low;
};

// At -O2 the compiler leaves a byte loop as bytes; a 16-byte vector type
// is one SSE (or NEON) XOR a block at every optimisation level, so the
// counter-block cut-over holds in the build operators run as well.
using Block = std::uint8_t __attribute__((vector_size(kIVSize)));

void XorInto(std::uint8_t* __restrict out, const std::uint8_t* __restrict in, std::size_t n) {
  std::size_t i = 0;
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block a, b;
    std::memcpy(&a, out + i, sizeof a);
    std::memcpy(&b, in + i, sizeof b);
    a ^= b;
    std::memcpy(out + i, &a, sizeof a);
  }
  for (; i < n; ++i) out[i] ^= in[i];
}

}  // namespace

Result<AESCipher> NewAESCipher(std::span<const std::uint8_t> key, std::size_t counterBlocksUpTo) {
  if (key.size() != kAESKeySize) return Fail("iv length or key length error");
  AESCipher c;
  std::copy(key.begin(), key.end(), c.key.begin());
  c.counterBlocksUpTo = counterBlocksUpTo;
  c.block.reset(EVP_CIPHER_CTX_new());
  c.blocks.reset(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* ctr = Fetched().ctr;
  const EVP_CIPHER* ecb = Fetched().ecb;
  if (!c.block || !c.blocks || ctr == nullptr || ecb == nullptr ||
      EVP_EncryptInit_ex2(c.block.get(), ctr, c.key.data(), nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex2(c.blocks.get(), ecb, c.key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.blocks.get(), 0) != 1) {
    return Fail("failed create cipher: " + OpenSSLError());
  }
  return c;
}

Result<std::vector<std::uint8_t>> AESCipher::GenerateIV() const {
  std::vector<std::uint8_t> iv(key.size());
  if (auto s = TakeIV(iv); !s) return std::unexpected(s.error());
  return iv;
}

Status AESCipher::Apply(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (in.size() <= counterBlocksUpTo) return ApplyCounterBlocks(iv, in, out);
  // The key schedule stays; the init sets the counter and starts a fresh
  // key stream. Counter mode is its own inverse, so encryption serves both
  // directions.
  if (EVP_EncryptInit_ex2(block.get(), nullptr, nullptr, iv.data(), nullptr) != 1 ||
      !Update(block.get(), in.data(), in.size(), out)) {
    return Fail("failed apply counter mode: " + OpenSSLError());
  }
  return {};
}

// The counter blocks are written where the output goes and encrypted there
// in place, then the input is XORed over them: no key stream is left behind
// but that of a cut last block, which is wiped.
Status AESCipher::ApplyCounterBlocks(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                                     std::uint8_t* out) {
  CounterBlocks counter(iv);
  const std::size_t whole = in.size() & ~(kIVSize - 1);
  for (std::size_t i = 0; i < whole; i += kIVSize) counter.Next(out + i);
  bool ok = Update(blocks.get(), out, whole, out);
  if (ok && whole < in.size()) {
    std::array<std::uint8_t, kIVSize> last{};
    counter.Next(last.data());
    ok = Update(blocks.get(), last.data(), last.size(), last.data());
    std::memcpy(out + whole, last.data(), in.size() - whole);
    OPENSSL_cleanse(last.data(), last.size());
  }
  if (!ok) {
    // Never hand out counter blocks XORed with the input as if encrypted.
    OPENSSL_cleanse(out, in.size());
    return Fail("failed apply counter mode: " + OpenSSLError());
  }
  XorInto(out, in.data(), in.size());
  return {};
}

Status AESCipher::EncryptTo(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kIVSize) return Fail("output size does not fit the plaintext");
  auto iv = out.first(kIVSize);
  if (auto s = TakeIV(iv); !s) return s;
  return Apply(iv, plaintext, out.data() + kIVSize);
}

Status AESCipher::DecryptTo(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  if (data.size() < kIVSize) return Fail("ciphertext too short");
  if (out.size() != data.size() - kIVSize) return Fail("output size does not fit the ciphertext");
  return Apply(data.first(kIVSize), data.subspan(kIVSize), out.data());
}

Result<std::vector<std::uint8_t>> AESCipher::Encrypt(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kIVSize);
  if (auto s = EncryptTo(plaintext, out); !s) return std::unexpected(s.error());
  return out;
}

Result<std::vector<std::uint8_t>> AESCipher::Decrypt(std::span<const std::uint8_t> data) {
  if (data.size() < kIVSize) return Fail("ciphertext too short");
  std::vector<std::uint8_t> out(data.size() - kIVSize);
  if (auto s = DecryptTo(data, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ostrel::encryption
