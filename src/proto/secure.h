// The message envelope of the key link: an 8-byte header (byte 0 the
// command, the rest zero) and the payload, the protobuf encoding followed by
// its CRC16 (low byte first), either as it is or AES-128-CTR encrypted under
// the session key (a fresh IV in front).
//
// An OstrelMessage is made by CreateOstrelMessage and never changes; Pack
// turns it into the frame body with the encoder the session chose (PackParts
// hands the body over in two parts, for framing without joining them). Every
// object here belongs to one session thread except DefaultEncoder(), which
// is constant and shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <google/protobuf/message.h>

#include "common/error.h"
#include "encryption/aes.h"
#include "pb/vorn.pb.h"

namespace ostrel::proto {

inline constexpr std::size_t kHeaderSize = 8;

struct OstrelHeader {
  pb::BufferType Command = pb::CLIENT_HELLO;
  // The 8-byte wire form: the command's low byte, then seven zeros.
  std::array<std::uint8_t, kHeaderSize> Pack() const;
};

OstrelHeader NewHeader(pb::BufferType command);

// Turns a payload into the bytes that follow the header: the payload itself,
// or its encoding written to the front of `scratch` (grown when too short,
// never shrunk, so a caller that keeps it allocates only for a payload
// longer than every one before).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<std::span<const std::uint8_t>> Encode(std::span<const std::uint8_t> payload,
                                                       std::vector<std::uint8_t>& scratch) const = 0;
};

// The payload unchanged, for plain commands.
const Encoder& DefaultEncoder();
// AES-128-CTR under the session key, a fresh IV per payload. A key that is not
// exactly 16 bytes makes Encode fail, so nothing is sent.
std::unique_ptr<Encoder> NewAESEncoder(std::span<const std::uint8_t> sessionKey);

// AES-128-CTR through a cipher the caller keeps, a fresh IV per payload: the
// session's, which also decrypts what the key sends.
class CipherEncoder final : public Encoder {
 public:
  explicit CipherEncoder(encryption::AESCipher& cipher) : cipher(&cipher) {}
  Result<std::span<const std::uint8_t>> Encode(std::span<const std::uint8_t> payload,
                                               std::vector<std::uint8_t>& scratch) const override;

 private:
  encryption::AESCipher* cipher;
};

// A frame body in its two parts: the header, then the encoded payload (in
// the message itself or in the encoder's scratch, and valid as long as they
// are unchanged).
struct PackedBody {
  std::array<std::uint8_t, kHeaderSize> header;
  std::span<const std::uint8_t> encoded;
};

class OstrelMessage {
 public:
  virtual ~OstrelMessage() = default;
  virtual pb::BufferType Command() const = 0;
  // Header followed by the encoder's output, or the encoder's error.
  virtual Result<std::vector<std::uint8_t>> Pack(const Encoder& encoder) const = 0;
  // The same body, not joined.
  virtual Result<PackedBody> PackParts(const Encoder& encoder, std::vector<std::uint8_t>& scratch) const = 0;
  // The protobuf encoding and its CRC, unencoded.
  virtual std::span<const std::uint8_t> RawData() const = 0;
};

// Fails with "failed marshal message: <cause>" when the message cannot be
// encoded (text fields holding invalid UTF-8).
Result<std::unique_ptr<OstrelMessage>> CreateOstrelMessage(pb::BufferType command,
                                                           const google::protobuf::Message& message);
// The envelope of a payload already encoded: `encoded` is the protobuf
// encoding of the message the command carries (the schedule replies are
// assembled from items encoded ahead); its CRC is appended in place.
std::unique_ptr<OstrelMessage> CreateOstrelMessageFromPayload(pb::BufferType command,
                                                              std::vector<std::uint8_t> encoded);

}  // namespace ostrel::proto
