/*
 * Builds outgoing messages and turns them into bytes. A message is created from a protobuf object
 * or from ready encoded bytes, gets its CRC16 at that point, and is packed later with the encoder
 * the caller picks. The CRC is therefore encrypted along with the payload under the AES encoder,
 * while the header stays in plain form.
 */
#include "proto/secure.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/buffer.h"
#include "framer/crc16.h"
#include "pb/codec.h"

namespace ostrel::proto {
namespace {

class plainEncoder final : public Encoder {
 public:
  Result<std::span<const std::uint8_t>> Encode(std::span<const std::uint8_t> payload,
                                               std::vector<std::uint8_t>&) const override {
    // The result is the caller's own payload, not a copy, and scratch stays untouched; it is valid
    // only as long as that payload.
    return payload;
  }
};

// Keyed once, on the first payload, and kept: the key schedule and the
// cipher context are the same for every payload of the session, and only
// the IV changes. The encoder belongs to its session's thread.
class encryptedEncoder final : public Encoder {
 public:
  explicit encryptedEncoder(std::span<const std::uint8_t> key) : sessionKey(key.begin(), key.end()) {}
  Result<std::span<const std::uint8_t>> Encode(std::span<const std::uint8_t> payload,
                                               std::vector<std::uint8_t>& scratch) const override {
    // If making the cipher fails, the optional stays empty and the next payload tries again.
    if (!cipher) {
      auto made = encryption::NewAESCipher(sessionKey);
      if (!made) return std::unexpected(made.error());
      cipher.emplace(std::move(*made));
    }
    return CipherEncoder(*cipher).Encode(payload, scratch);
  }

 private:
  std::vector<std::uint8_t> sessionKey;
  // Mutable because Encode is const but creates the cipher on first use; without a lock, two
  // threads must not share one encoder.
  mutable std::optional<encryption::AESCipher> cipher;
};

class ostrelMessage final : public OstrelMessage {
 public:
  ostrelMessage(OstrelHeader header, std::vector<std::uint8_t> payload)
      : header(header), payload(std::move(payload)) {}
  pb::BufferType Command() const override { return header.Command; }
  std::span<const std::uint8_t> RawData() const override { return payload; }
  // The encoded part is a view into this message's payload or into scratch, depending on the
  // encoder. Both must stay alive and unchanged until the bytes have been used.
  Result<PackedBody> PackParts(const Encoder& encoder, std::vector<std::uint8_t>& scratch) const override {
    auto encoded = encoder.Encode(payload, scratch);
    if (!encoded) return std::unexpected(encoded.error());
    return PackedBody{header.Pack(), *encoded};
  }
  Result<std::vector<std::uint8_t>> Pack(const Encoder& encoder) const override {
    // Must outlive the copy into body below, since the encoded part may point into it.
    std::vector<std::uint8_t> scratch;
    auto parts = PackParts(encoder, scratch);
    if (!parts) return std::unexpected(parts.error());
    std::vector<std::uint8_t> body;
    body.reserve(kHeaderSize + parts->encoded.size());
    body.insert(body.end(), parts->header.begin(), parts->header.end());
    body.insert(body.end(), parts->encoded.begin(), parts->encoded.end());
    return body;
  }

 private:
  OstrelHeader header;
  std::vector<std::uint8_t> payload;
};

}  // namespace

std::array<std::uint8_t, kHeaderSize> OstrelHeader::Pack() const {
  // Only the low byte of the command is carried, so 300 would go out as 44; the other bytes are
  // zero.
  return {static_cast<std::uint8_t>(Command & 0xFF), 0, 0, 0, 0, 0, 0, 0};
}

OstrelHeader NewHeader(pb::BufferType command) { return OstrelHeader{command}; }

// One shared instance is enough because this encoder holds no state.
const Encoder& DefaultEncoder() {
  static const plainEncoder encoder;
  return encoder;
}

std::unique_ptr<Encoder> NewAESEncoder(std::span<const std::uint8_t> sessionKey) {
  return std::make_unique<encryptedEncoder>(sessionKey);
}

Result<std::span<const std::uint8_t>> CipherEncoder::Encode(std::span<const std::uint8_t> payload,
                                                            std::vector<std::uint8_t>& scratch) const {
  // The output needs room for the IV besides the payload. The returned view lies in scratch, so
  // reusing scratch for another payload overwrites this result.
  auto sealed = common::Room(scratch, payload.size() + encryption::kIVSize);
  if (auto s = cipher->EncryptTo(payload, sealed); !s) return std::unexpected(s.error());
  return sealed;
}

namespace {

Result<std::unique_ptr<OstrelMessage>> Envelope(pb::BufferType command,
                                                Result<std::vector<std::uint8_t>> encoded) {
  // A message that Marshal refuses, for instance for invalid UTF-8 in a text field, ends here and
  // no envelope is made.
  if (!encoded) return Fail("failed marshal message", encoded.error());
  return std::make_unique<ostrelMessage>(NewHeader(command), framer::CRC16Payload(*encoded));
}

}  // namespace

Result<std::unique_ptr<OstrelMessage>> CreateOstrelMessage(pb::BufferType command,
                                                           const google::protobuf::Message& message) {
  return Envelope(command, pb::Marshal(message));
}

// Skips Marshal and its text checks, so the caller must pass bytes that are already a valid
// encoding. It takes the vector over and extends it in place with the CRC, which avoids a second
// copy when the caller moves it in.
std::unique_ptr<OstrelMessage> CreateOstrelMessageFromPayload(pb::BufferType command,
                                                              std::vector<std::uint8_t> encoded) {
  framer::AppendCRC16(encoded);
  return std::make_unique<ostrelMessage>(NewHeader(command), std::move(encoded));
}

}  // namespace ostrel::proto
