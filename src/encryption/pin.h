// Text forms of a lock's PIN code.
//
// AESGCMEncryptionService: AES-GCM under the raw bytes of the key text (16
// bytes: AES-128, 32: AES-256; decryption also takes 24), the text being the
// standard Base64 of nonce (12) | ciphertext (4, the PIN big-endian) | tag (16).
// PlainEncryptionService: the PIN as a decimal number.
//
// Errors never carry the key or a PIN. The services hold only their constant
// key text and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrel::encryption {

// "key length too short": EncryptPin takes only 16- or 32-byte keys.
extern const Error ErrKeyLength;

Result<std::string> EncryptPin(std::string_view key, std::int32_t pin);
Result<std::int32_t> DecryptPin(std::string_view key, std::string_view data);

class IEncryptionService {
 public:
  virtual ~IEncryptionService() = default;
  virtual Result<std::int32_t> Decrypt(std::string_view text) const = 0;
  virtual Result<std::string> Encrypt(std::int32_t pin) const = 0;
};

class AESGCMEncryptionService final : public IEncryptionService {
 public:
  explicit AESGCMEncryptionService(std::string key);
  ~AESGCMEncryptionService() override;
  Result<std::int32_t> Decrypt(std::string_view text) const override;
  Result<std::string> Encrypt(std::int32_t pin) const override;

 private:
  std::string key;
};

class PlainEncryptionService final : public IEncryptionService {
 public:
  explicit PlainEncryptionService(std::string key) : key(std::move(key)) {}
  Result<std::int32_t> Decrypt(std::string_view text) const override;
  Result<std::string> Encrypt(std::int32_t pin) const override;

 private:
  std::string key;  // not used: the plain form has no key
};

AESGCMEncryptionService NewAESGCMEncryptionService(std::string key);
PlainEncryptionService NewPlainEncryptionService(std::string key);

}  // namespace ostrel::encryption
