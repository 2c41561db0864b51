#include "proto/secure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encryption/aes.h"
#include "framer/crc16.h"
#include "framer/hdlc.h"
#include "pb/codec.h"

namespace ostrel::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

const Bytes kSessionKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(Envelope, WorkedExample) {
  pb::HelloPacket hello;
  hello.set_version(1);
  auto msg = CreateOstrelMessage(pb::SERVER_HELLO_ACK, hello);
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)->Command(), pb::SERVER_HELLO_ACK);
  EXPECT_THAT((*msg)->RawData(), ElementsAre(0x08, 0x01, 0xF1, 0x2F));
  auto body = (*msg)->Pack(DefaultEncoder());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x01, 0xF1, 0x2F}));
  EXPECT_EQ(framer::NewHDLCFramer(4096).Frame(*body),
            (Bytes{0x7E, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x7D, 0x28, 0x01, 0xF1, 0x2F, 0xAA, 0xE6, 0x7E}));
}

TEST(Envelope, HeaderAndEmptyPayload) {
  EXPECT_THAT(NewHeader(pb::FINAL).Pack(), ElementsAre(0xEF, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(NewHeader(static_cast<pb::BufferType>(0x1FF)).Pack(), ElementsAre(0xFF, 0, 0, 0, 0, 0, 0, 0));
  auto msg = CreateOstrelMessage(pb::UPDATES_DONE, pb::ServerDetails{});
  ASSERT_TRUE(msg);
  EXPECT_THAT((*msg)->RawData(), ElementsAre(0xFF, 0xFF));
  auto check = framer::CRC16Valid((*msg)->RawData());
  EXPECT_TRUE(check.valid);
  EXPECT_TRUE(check.data.empty());
}

TEST(Envelope, InvalidUTF8FailsWithContext) {
  pb::Notification n;
  n.set_top("\xFF");
  auto msg = CreateOstrelMessage(pb::NOTIFICATION_REPLY, n);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "failed marshal message: string field Notification.top contains invalid UTF-8");
}

TEST(Envelope, EncryptedRoundTrip) {
  pb::Notification n;
  n.set_top("top");
  n.set_sequence(3);
  auto msg = CreateOstrelMessage(pb::NOTIFICATION_REPLY, n);
  ASSERT_TRUE(msg);
  auto enc = NewAESEncoder(kSessionKey);
  auto a = (*msg)->Pack(*enc);
  auto b = (*msg)->Pack(*enc);
  ASSERT_TRUE(a && b);
  std::size_t p = (*msg)->RawData().size();
  ASSERT_EQ(a->size(), 8 + 16 + p);
  EXPECT_THAT(std::span(*a).first(8), ElementsAre(14, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_NE(*a, *b);  // fresh IV per payload

  // What the session does on receipt: decrypt, check the CRC, decode.
  auto cipher = encryption::NewAESCipher(kSessionKey);
  ASSERT_TRUE(cipher);
  auto plain = cipher->Decrypt(std::span(*a).subspan(8));
  ASSERT_TRUE(plain);
  auto check = framer::CRC16Valid(*plain);
  ASSERT_TRUE(check.valid);
  pb::Notification back;
  ASSERT_TRUE(pb::Unmarshal(check.data, back));
  EXPECT_EQ(back.top(), "top");
  EXPECT_EQ(back.sequence(), 3u);

  // One flipped bit flips the same plaintext bit; the CRC then fails.
  Bytes flipped(a->begin() + 8, a->end());
  flipped[16] ^= 0x04;
  auto bad = cipher->Decrypt(flipped);
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)[0], (*plain)[0] ^ 0x04);
  EXPECT_FALSE(framer::CRC16Valid(*bad).valid);
}

// The session's send path: the parts, framed as they are, are the frame of
// Pack's body; the plain payload is not copied; one scratch serves replies
// of any size in turn; the cipher that encrypts also decrypts.
TEST(Envelope, PackPartsIsPackUnjoined) {
  auto big = CreateOstrelMessage(pb::NOTIFICATION_REPLY, [] {
    pb::Notification n;
    n.set_top(std::string(600, '~'));
    return n;
  }());
  auto small = CreateOstrelMessage(pb::SERVER_HELLO_ACK, pb::HelloPacket{});
  ASSERT_TRUE(big && small);
  auto framer = framer::NewHDLCFramer(4096);
  std::vector<std::uint8_t> scratch, out(4096);

  auto plain = (*small)->PackParts(DefaultEncoder(), scratch);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->encoded.data(), (*small)->RawData().data());
  std::size_t n = framer.FrameTo({plain->header, plain->encoded}, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)),
            framer.Frame(*(*small)->Pack(DefaultEncoder())));

  auto cipher = encryption::NewAESCipher(kSessionKey);
  ASSERT_TRUE(cipher);
  CipherEncoder encoder(*cipher);
  for (const auto* msg : {&*big, &*small, &*big}) {
    auto parts = (**msg).PackParts(encoder, scratch);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->header, NewHeader((**msg).Command()).Pack());
    ASSERT_EQ(parts->encoded.size(), (**msg).RawData().size() + 16);
    EXPECT_EQ(*cipher->Decrypt(parts->encoded), Bytes((**msg).RawData().begin(), (**msg).RawData().end()));
  }
}

TEST(Envelope, EncoderWithoutSessionKeyFailsCleanly) {
  auto msg = CreateOstrelMessage(pb::HELLO_SERVER_DETAILS, pb::ServerDetails{});
  ASSERT_TRUE(msg);
  for (const Bytes& key : {Bytes{}, Bytes(15, 1), Bytes(32, 1)}) {
    auto body = (*msg)->Pack(*NewAESEncoder(key));
    ASSERT_FALSE(body) << key.size();
    EXPECT_EQ(body.error().Message(), "iv length or key length error");
  }
}

}  // namespace
}  // namespace ostrel::proto
