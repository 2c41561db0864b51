#include "encryption/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>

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

AESCipher::AESCipher(AESCipher&&) noexcept = default;
AESCipher& AESCipher::operator=(AESCipher&&) noexcept = default;
AESCipher::~AESCipher() { OPENSSL_cleanse(key.data(), key.size()); }

Result<AESCipher> NewAESCipher(std::span<const std::uint8_t> key) {
  if (key.size() != kAESKeySize) return Fail("iv length or key length error");
  AESCipher c;
  std::copy(key.begin(), key.end(), c.key.begin());
  c.block.reset(EVP_CIPHER_CTX_new());
  if (!c.block || AES128CTR() == nullptr ||
      EVP_EncryptInit_ex2(c.block.get(), AES128CTR(), c.key.data(), nullptr, nullptr) != 1) {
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
  // Re-initialising with the IV alone keeps the key schedule. Counter mode
  // is its own inverse, so encryption serves both directions.
  if (EVP_EncryptInit_ex2(block.get(), nullptr, nullptr, iv.data(), nullptr) != 1) {
    return Fail("failed init counter mode: " + OpenSSLError());
  }
  std::size_t done = 0;
  while (done < in.size()) {
    int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
    int written = 0;
    if (EVP_EncryptUpdate(block.get(), out + done, &written, in.data() + done, chunk) != 1 || written != chunk) {
      return Fail("failed apply counter mode: " + OpenSSLError());
    }
    done += static_cast<std::size_t>(chunk);
  }
  return {};
}

Result<std::vector<std::uint8_t>> AESCipher::Encrypt(std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out(plaintext.size() + kIVSize);
  auto iv = std::span(out).first(kIVSize);
  if (auto s = TakeIV(iv); !s) return std::unexpected(s.error());
  if (auto s = Apply(iv, plaintext, out.data() + kIVSize); !s) return std::unexpected(s.error());
  return out;
}

Result<std::vector<std::uint8_t>> AESCipher::Decrypt(std::span<const std::uint8_t> data) {
  if (data.size() < kIVSize) return Fail("ciphertext too short");
  std::vector<std::uint8_t> out(data.size() - kIVSize);
  if (auto s = Apply(data.first(kIVSize), data.subspan(kIVSize), out.data()); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace ostrel::encryption
