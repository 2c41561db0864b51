/*
 * Turns a 32-bit PIN into text and back in two ways: sealed with AES-GCM and Base64-encoded, or as
 * a bare decimal number. The sealed form is nonce, ciphertext and tag in one buffer, so decryption
 * needs nothing but the key and the text. Both directions take a keyed context from one helper and
 * then set the nonce in a second init. Each call builds its own context; the calls share only the
 * cipher objects, which are fetched once. The service classes at the end are thin wrappers that
 * hold a key or do the decimal conversion.
 */
#include "encryption/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "common/base64.h"
#include "common/logging.h"
#include "encryption/aes.h"

namespace ostrel::encryption {

// Only EncryptPin returns this, before any context is made. DecryptPin reports a bad key length
// through GCMFor, as "failed create cipher".
const Error ErrKeyLength = Error::New("key length too short");

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES-GCM for a key of any AES length; the error is the cause of
// "failed create cipher".
Result<const EVP_CIPHER*> GCMFor(std::size_t keySize) {
  // A fetch that fails leaves its pointer null for the life of the process, so later calls with
  // that key size fail too.
  static EVP_CIPHER* const k128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const k192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const k256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const EVP_CIPHER* cipher = keySize == 16 ? k128 : keySize == 24 ? k192 : keySize == 32 ? k256 : nullptr;
  // A wrong size and a failed fetch both leave `cipher` null; testing the size first gives each
  // its own error.
  if (keySize != 16 && keySize != 24 && keySize != 32) {
    return Fail("invalid key size " + std::to_string(keySize));
  }
  if (cipher == nullptr) return Fail(OpenSSLError());
  return cipher;
}

// A GCM context keyed with `key`, nonce still to come.
Result<Ctx> NewGCM(std::string_view key, bool encrypt) {
  auto cipher = GCMFor(key.size());
  if (!cipher) return Fail("failed create cipher", cipher.error());
  Ctx ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), *cipher, k, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return Fail("failed create gcm", Error::New(OpenSSLError()));
  }
  return ctx;
}

}  // namespace

Result<std::string> EncryptPin(std::string_view key, std::int32_t pin) {
  if (key.size() != 16 && key.size() != 32) return Fail(ErrKeyLength);
  auto ctx = NewGCM(key, true);
  if (!ctx) return std::unexpected(ctx.error());

  // 12 + 4 + 16 = 32 bytes: GCM adds no padding, so the ciphertext is as long as the PIN's four
  // bytes.
  std::array<std::uint8_t, kNonceSize + 4 + kTagSize> out{};
  // A view of the front of `out`, so the random bytes land where the reader expects them. The
  // nonce must be new for each call: GCM loses its protection when one repeats under the same key.
  auto nonce = std::span(out).first(kNonceSize);
  if (auto s = RandomBytes(nonce); !s) return Fail("failed create nonce", s.error());

  // Big-endian, through unsigned so that negative values shift cleanly: 1234 becomes 00 00 04 D2,
  // and -1 becomes FF FF FF FF.
  auto u = static_cast<std::uint32_t>(pin);
  std::uint8_t plain[4] = {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
                                 static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
  int len = 0;
  int tail = 0;
  // The tag exists only after the final call. That call writes no bytes in GCM, so the tag can go
  // to the same offset.
  bool ok = EVP_CipherInit_ex2(ctx->get(), nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx->get(), out.data() + kNonceSize, &len, plain, 4) == 1 && len == 4 &&
            EVP_EncryptFinal_ex(ctx->get(), out.data() + kNonceSize + 4, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + 4) == 1;
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) return Fail("failed seal pin", Error::New(OpenSSLError()));
  return base64::Encode(std::span<const std::uint8_t>(out));
}

Result<std::int32_t> DecryptPin(std::string_view key, std::string_view data) {
  auto raw = base64::Decode(data);
  if (!raw) {
    logging::Err().Msgf("Could not decode Base64 key. [{}]", raw.error().Message());
    return Fail("failed decode base64 data", raw.error());
  }
  auto ctx = NewGCM(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  // Under 12 bytes is a nonce error; 12 to 27 bytes cannot hold a tag and gets the same error as a
  // failed tag check.
  if (raw->size() < kNonceSize) return Fail("failed create nonce", Error::New("data shorter than the nonce"));
  if (raw->size() < kNonceSize + kTagSize) {
    return Fail("failed decrypt ciphertext", Error::New("message authentication failed"));
  }

  const std::uint8_t* nonce = raw->data();
  std::span<const std::uint8_t> sealed(raw->data() + kNonceSize, raw->size() - kNonceSize - kTagSize);
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy_n(raw->end() - kTagSize, kTagSize, tag.begin());
  // The 16 spare bytes keep the buffer non-empty even when there is no ciphertext.
  std::vector<std::uint8_t> plain(sealed.size() + 16);
  int len = 0;
  int tail = 0;
  // The tag must be set before the final call, which compares it. Until then `plain` holds
  // unverified bytes, hence the wipe on failure.
  bool ok = EVP_CipherInit_ex2(ctx->get(), nullptr, nullptr, nonce, 0, nullptr) == 1 &&
            EVP_DecryptUpdate(ctx->get(), plain.data(), &len, sealed.data(), static_cast<int>(sealed.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx->get(), plain.data() + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    (void)OpenSSLError();  // drop the queued error; the tag check is the cause
    return Fail("failed decrypt ciphertext", Error::New("message authentication failed"));
  }
  // Authentic data can still be too short for a PIN. Of longer plaintext only the first four bytes
  // count.
  if (len < 4) return Fail("failed to read pin", Error::New("unexpected EOF"));
  std::uint32_t u = (std::uint32_t{plain[0]} << 24) | (std::uint32_t{plain[1]} << 16) |
                    (std::uint32_t{plain[2]} << 8) | std::uint32_t{plain[3]};
  OPENSSL_cleanse(plain.data(), plain.size());
  return static_cast<std::int32_t>(u);
}

// The key's length is not checked here; a bad one shows up as an error from Encrypt or Decrypt.
AESGCMEncryptionService::AESGCMEncryptionService(std::string key) : key(std::move(key)) {}
AESGCMEncryptionService::~AESGCMEncryptionService() { OPENSSL_cleanse(key.data(), key.size()); }

Result<std::int32_t> AESGCMEncryptionService::Decrypt(std::string_view text) const { return DecryptPin(key, text); }
Result<std::string> AESGCMEncryptionService::Encrypt(std::int32_t pin) const { return EncryptPin(key, pin); }

Result<std::int32_t> PlainEncryptionService::Decrypt(std::string_view text) const {
  // A decimal integer with an optional sign and no blanks, narrowed to its
  // low 32 bits. The error names no digits: the text is a PIN.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without the empty check, "" or "-" would pass the end test below and read as 0.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return Fail("invalid syntax");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // On overflow from_chars still moves past all the digits, so trailing junk is reported as a
  // syntax error even after a number that is too large.
  if (end != digits.data() + digits.size()) return Fail("invalid syntax");
  constexpr std::uint64_t kMaxPositive = 0x7FFFFFFFFFFFFFFFull;
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return Fail("value out of range");
  }
  // Negation in two's complement, then the low 32 bits are kept: 4294967297 gives 1, and
  // 2147483648 gives -2147483648.
  std::uint64_t value = negative ? (~magnitude + 1) : magnitude;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

Result<std::string> PlainEncryptionService::Encrypt(std::int32_t pin) const { return std::to_string(pin); }

AESGCMEncryptionService NewAESGCMEncryptionService(std::string key) { return AESGCMEncryptionService(std::move(key)); }
PlainEncryptionService NewPlainEncryptionService(std::string key) { return PlainEncryptionService(std::move(key)); }

}  // namespace ostrel::encryption
