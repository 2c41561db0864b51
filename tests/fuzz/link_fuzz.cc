// libFuzzer target for everything a key's bytes reach first: the unframer
// (fed by byte and by block, which must agree), the envelope (header, CRC, AES-CTR decryption) and the protobuf
// parse of the message the command calls for. Every good frame is also
// re-encoded and sent through Frame/Unframe again, which must give back the
// same body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "encryption/aes.h"
#include "framer/crc16.h"
#include "framer/hdlc.h"
#include "fuzz_support.h"
#include "pb/codec.h"
#include "pb/encoding.h"
#include "pb/vorn.pb.h"
#include "proto/secure.h"

namespace {

using namespace ostrel;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSessionKey(16, 0x5A);

using fuzz::Check;

// The message each command carries; unnamed commands cycle through all
// types so every message's parser is reached.
std::unique_ptr<google::protobuf::Message> MessageFor(int command) {
  switch (command) {
    case pb::CLIENT_HELLO:
    case pb::SERVER_HELLO_ACK: return std::make_unique<pb::HelloPacket>();
    case pb::CLIENT_PARAM_EXCHANGE:
    case pb::SERVER_PARAM_EXCHANGE:
    case pb::CERTIFICATE_VERIFY_REQUEST: return std::make_unique<pb::ParameterExchange>();
    case pb::HELLO_KEY_DETAILS: return std::make_unique<pb::KeyDetails>();
    case pb::HELLO_SERVER_DETAILS:
    case pb::FINAL: return std::make_unique<pb::ServerDetails>();
    case pb::ACCESS_REQUEST: return std::make_unique<pb::AccessRequest>();
    case pb::ACKNOWLEDGE_MESSAGE:
    case pb::EVENT_MESSAGE_ACKNOWLEDGE: return std::make_unique<pb::AcknowledgeMessage>();
    case pb::TRANSACTION_REPLY: return std::make_unique<pb::AccessReply>();
    case pb::LOCK_INFO_REPLY: return std::make_unique<pb::LockStatusInformationReply>();
    case pb::FINGERPRINT_REPLY: return std::make_unique<pb::FingerprintInformationReply>();
    case pb::USER_INFO_REPLY: return std::make_unique<pb::UserInformationReply>();
    case pb::TRANSACTION_CONFIG_REPLY: return std::make_unique<pb::KeyTransactionSetup>();
    case pb::NOTIFICATION_REPLY: return std::make_unique<pb::Notification>();
    case pb::KEY_BUSY: return std::make_unique<pb::KeyBusy>();
    case pb::EVENT_UPLOAD_REQUEST: return std::make_unique<pb::EventMessages>();
    case pb::FILE_TRANSFER_REQUEST: return std::make_unique<pb::VornFileTransferRequest>();
    case pb::FILE_TRANSFER_RESPONSE: return std::make_unique<pb::VornFileTransferResponse>();
    case pb::TRANSFER_DATA: return std::make_unique<pb::VornFileTransferData>();
    case pb::TRANSFER_ACK: return std::make_unique<pb::VornFileTransferAck>();
    case pb::CA_INFO_REPLY: return std::make_unique<pb::CaInformation>();
    case pb::CERTIFICATE_VERIFY_RESPONSE: return std::make_unique<pb::CertificateVerifyResponse>();
    default: break;
  }
  const auto* file = pb::HelloPacket::descriptor()->file();
  const auto* type = file->message_type(command % file->message_type_count());
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

bool Plain(int command) { return command <= 3 || command == pb::FINAL; }

// CRC check and decode of a payload as the session does it; a decoded
// message must encode again and survive the whole trip back through the
// envelope and the framer.
void Payload(int command, std::span<const std::uint8_t> payload) {
  auto message = MessageFor(command);
  std::span<const std::uint8_t> encoding;
  if (!payload.empty()) {
    auto check = framer::CRC16Valid(payload);
    if (!check.valid) return;
    encoding = check.data;
  }
  if (!pb::Unmarshal(encoding, *message)) return;
  auto reply = proto::CreateOstrelMessage(static_cast<pb::BufferType>(command), *message);
  Check(reply.has_value());  // a parsed message has valid UTF-8
  auto encoder = proto::NewAESEncoder(kSessionKey);
  auto body = (*reply)->Pack(Plain(command) ? proto::DefaultEncoder() : *encoder);
  Check(body.has_value());
  auto again = framer::NewHDLCFramer(1 << 20);
  framer::UnframeResult last;
  for (std::uint8_t b : again.Frame(*body)) last = again.Unframe(b);
  Check(last.frame == *body);
  (void)pb::BufferTypeName(command);
}

void Body(const Bytes& body) {
  if (body.size() < proto::kHeaderSize) return;
  int command = body[0];
  std::span<const std::uint8_t> payload(body.data() + proto::kHeaderSize, body.size() - proto::kHeaderSize);
  if (!Plain(command) && !payload.empty()) {
    auto cipher = encryption::NewAESCipher(kSessionKey);
    Check(cipher.has_value());
    auto plain = cipher->Decrypt(payload);
    Check(plain.has_value() == (payload.size() >= encryption::kIVSize));
    if (plain) Payload(command, *plain);
  }
  // The fuzzer cannot forge AES, so it also reaches the parsers as if the
  // payload had been decrypted already.
  Payload(command, payload);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto framer = framer::NewHDLCFramer(4096);
  std::vector<framer::UnframeResult> byByte;
  for (std::size_t i = 0; i < size; ++i) {
    auto r = framer.Unframe(data[i]);
    Check(r.length >= -1 && r.length <= 4093);
    if (r.length > 0) {
      Check(r.frame.size() == static_cast<std::size_t>(r.length));
      Body(r.frame);
    }
    if (r.length != 0) byByte.push_back(std::move(r));
  }
  // The block feed, in blocks whose sizes the input's first byte sets, must
  // give the same results.
  auto blocks = framer::NewHDLCFramer(4096);
  const std::size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  std::size_t next = 0;
  for (std::size_t from = 0; from < size; from += step) {
    std::span<const std::uint8_t> rest(data + from, std::min(step, size - from));
    while (!rest.empty()) {
      auto r = blocks.UnframeBlock(rest);
      if (r.length == 0) continue;
      Check(next < byByte.size() && r.length == byByte[next].length && r.frame == byByte[next].frame);
      ++next;
    }
  }
  Check(next == byByte.size());
  return 0;
}
