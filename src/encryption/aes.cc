#include "encryption/aes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "common/openssl_error.h"

namespace ostrel::encryption {
namespace {

// Fetched once: an implicit fetch on every payload would cost a provider
// lookup under a lock.
const EVP_CIPHER* AES128CTR() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  return cipher;
}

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

// The counter pointer goes with the context it points into; the moved-from
// key copy is wiped by its destructor.
AESCipher::AESCipher(AESCipher&& other) noexcept
    : key(other.key), block(std::move(other.block)), counter(std::exchange(other.counter, nullptr)) {}
AESCipher& AESCipher::operator=(AESCipher&& other) noexcept {
  if (this != &other) {
    key = other.key;
    block = std::move(other.block);
    counter = std::exchange(other.counter, nullptr);
  }
  return *this;
}
AESCipher::~AESCipher() { OPENSSL_cleanse(key.data(), key.size()); }

namespace {

// Whole blocks only, so that the context never holds a partly used key
// stream block: a new counter then takes effect at the next byte.
bool UpdateBlocks(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  constexpr std::size_t kMaxChunk = (INT_MAX / 2) & ~(kIVSize - 1);
  for (std::size_t done = 0; done < n;) {
    const int chunk = static_cast<int>(std::min(n - done, kMaxChunk));
    int written = 0;
    if (EVP_EncryptUpdate(ctx, out + done, &written, in + done, chunk) != 1 || written != chunk) return false;
    done += static_cast<std::size_t>(chunk);
  }
  return true;
}

// Setting an IV through EVP_EncryptInit_ex2 costs about a quarter of
// encrypting a 4 KiB payload (OpenSSL 3.0 looks the IV length up through
// its parameter interface on every call). The provider hands out where it
// keeps the running counter ("updated-iv" as a pointer); when writing a
// counter there is seen to give exactly the key stream that an init with
// that IV gives (two blocks, so the increment is checked too), the cipher
// writes each IV there. Any other answer (another provider, a copy instead
// of the live block) keeps the init per payload.
std::uint8_t* LiveCounter(EVP_CIPHER_CTX* ctx) {
  const std::array<std::uint8_t, kIVSize> probe{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                0x08, 0x09, 0x0a, 0x0b, 0xff, 0xff, 0xff, 0xff};
  const std::array<std::uint8_t, kIVSize> other{0xa5};
  std::array<std::uint8_t, 2 * kIVSize> zeros{}, expected{}, got{};
  std::uint8_t* live = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_ptr(OSSL_CIPHER_PARAM_UPDATED_IV, reinterpret_cast<void**>(&live), kIVSize),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, probe.data(), nullptr) == 1 &&
            UpdateBlocks(ctx, zeros.data(), expected.size(), expected.data()) &&
            EVP_CIPHER_CTX_get_params(ctx, params) == 1 && live != nullptr && params[0].return_size == kIVSize &&
            EVP_EncryptInit_ex2(ctx, nullptr, nullptr, other.data(), nullptr) == 1 &&
            UpdateBlocks(ctx, zeros.data(), kIVSize, got.data());
  if (ok) {
    std::memcpy(live, probe.data(), kIVSize);
    ok = UpdateBlocks(ctx, zeros.data(), got.size(), got.data()) && expected == got;
  }
  OPENSSL_cleanse(expected.data(), expected.size());
  OPENSSL_cleanse(got.data(), got.size());
  ERR_clear_error();
  return ok ? live : nullptr;
}

}  // namespace

Result<AESCipher> NewAESCipher(std::span<const std::uint8_t> key) {
  if (key.size() != kAESKeySize) return Fail("iv length or key length error");
  AESCipher c;
  std::copy(key.begin(), key.end(), c.key.begin());
  c.block.reset(EVP_CIPHER_CTX_new());
  if (!c.block || AES128CTR() == nullptr ||
      EVP_EncryptInit_ex2(c.block.get(), AES128CTR(), c.key.data(), nullptr, nullptr) != 1) {
    return Fail("failed create cipher: " + OpenSSLError());
  }
  c.counter = LiveCounter(c.block.get());
  return c;
}

Result<std::vector<std::uint8_t>> AESCipher::GenerateIV() const {
  std::vector<std::uint8_t> iv(key.size());
  if (auto s = TakeIV(iv); !s) return std::unexpected(s.error());
  return iv;
}

Status AESCipher::Apply(std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in, std::uint8_t* out) {
  // The key schedule stays; only the counter is set. Counter mode is its
  // own inverse, so encryption serves both directions.
  if (counter != nullptr) {
    std::memcpy(counter, iv.data(), kIVSize);
  } else if (EVP_EncryptInit_ex2(block.get(), nullptr, nullptr, iv.data(), nullptr) != 1) {
    return Fail("failed init counter mode: " + OpenSSLError());
  }
  const std::size_t whole = in.size() & ~(kIVSize - 1);
  bool ok = UpdateBlocks(block.get(), in.data(), whole, out);
  if (ok && whole < in.size()) {
    // The cut last block goes through a whole one, wiped afterwards.
    std::array<std::uint8_t, kIVSize> last{};
    const std::size_t tail = in.size() - whole;
    std::memcpy(last.data(), in.data() + whole, tail);
    ok = UpdateBlocks(block.get(), last.data(), last.size(), last.data());
    std::memcpy(out + whole, last.data(), tail);
    OPENSSL_cleanse(last.data(), last.size());
  }
  if (!ok) return Fail("failed apply counter mode: " + OpenSSLError());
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
