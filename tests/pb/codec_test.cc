#include "pb/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/logging.h"
#include "pb/vorn.pb.h"

namespace ostrel::pb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

TEST(Codec, WireVectors) {
  HelloPacket hello;
  hello.set_version(1);
  EXPECT_EQ(*Marshal(hello), (Bytes{0x08, 0x01}));

  AcknowledgeMessage ack;
  for (std::uint32_t s : {1u, 2u, 300u}) ack.add_sequences(s);
  EXPECT_EQ(*Marshal(ack), (Bytes{0x0A, 0x04, 0x01, 0x02, 0xAC, 0x02}));

  EXPECT_TRUE(Marshal(ServerDetails{})->empty());
  EXPECT_TRUE(Marshal(Transaction{})->empty());
  // A present but empty sub-message is written; absent is not.
  ServerDetails d;
  d.mutable_session();
  EXPECT_EQ(*Marshal(d), (Bytes{0x1A, 0x00}));
}

TEST(Codec, UnpackedRepeatedAccepted) {
  AcknowledgeMessage ack;
  ASSERT_TRUE(Unmarshal(Bytes{0x08, 0x01, 0x08, 0x02}, ack));
  EXPECT_THAT(ack.sequences(), ::testing::ElementsAre(1u, 2u));
}

TEST(Codec, UnknownFieldsAndEnumValuesKept) {
  // Field 9 (unknown to HelloPacket) and file_type 9 (unnamed).
  Bytes hello{0x08, 0x01, 0x48, 0x07};
  HelloPacket h;
  ASSERT_TRUE(Unmarshal(hello, h));
  EXPECT_EQ(*Marshal(h), hello);
  VornFile f;
  ASSERT_TRUE(Unmarshal(Bytes{0x08, 0x09}, f));
  EXPECT_EQ(static_cast<int>(f.file_type()), 9);
  EXPECT_EQ(*Marshal(f), (Bytes{0x08, 0x09}));
}

class CodecUTF8 : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override { logging::SetSink(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(CodecUTF8, InvalidTextFailsToEncodeAnywhereInTheTree) {
  Notification n;
  n.set_top("bad \xC3");
  auto r = Marshal(n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "string field Notification.top contains invalid UTF-8");

  AccessReply reply;
  reply.add_transactions()->set_description("fine");
  reply.add_transactions()->mutable_verification()->add_users()->set_user_id("\xED\xA0\x80");  // a surrogate
  r = Marshal(reply);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("MultiVerificationUser.user_id"));

  // Bytes fields take anything.
  Event e;
  e.set_fingerprint_data("\xFF\xFE");
  EXPECT_TRUE(Marshal(e));
}

TEST_F(CodecUTF8, InvalidTextFailsToDecodeAndLogsThroughOurLogger) {
  // Notification.top = "\xC3" (field 1, length 1).
  Notification n;
  auto s = Unmarshal(Bytes{0x0A, 0x01, 0xC3}, n);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), HasSubstr("Notification"));
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(R"("module":"protobuf")"));
}

TEST(Codec, ValidUTF8Table) {
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},
      {"\xC3", false},
      {"\xE2\x82", false},
      {"\xF8\x88\x80\x80\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.text), c.valid) << ::testing::PrintToString(c.text);
    // Repair leaves a valid text alone and makes every other one valid; the
    // longer ASCII runs take the word-at-a-time path of the check.
    const std::string padded = std::string(13, 'x') + c.text + std::string(9, 'y');
    EXPECT_EQ(ValidUTF8(padded), c.valid) << ::testing::PrintToString(padded);
    EXPECT_TRUE(ValidUTF8(RepairUTF8(padded)));
    if (c.valid) {
      EXPECT_EQ(RepairUTF8(padded), padded);
    }
  }
  // A single stray byte at every place of texts of every length around the
  // word size, where the whole-text ASCII pass must still see it.
  for (std::size_t n = 1; n <= 25; ++n) {
    EXPECT_TRUE(ValidUTF8(std::string(n, 'a'))) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(ValidUTF8(text)) << n << " " << at;
    }
  }
  // One replacement per byte that starts no character.
  EXPECT_EQ(RepairUTF8("a\xC3(\xE2\x82\xACz\xFF"), "a\xEF\xBF\xBD(\xE2\x82\xACz\xEF\xBF\xBD");
  EXPECT_EQ(RepairUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Codec, MalformedWireDataFails) {
  for (Bytes bad : {Bytes{0x0A, 0x05, 0x01}, Bytes{0x08}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                    Bytes{0x00}, Bytes{0x0F}}) {
    Transaction t;
    EXPECT_FALSE(Unmarshal(bad, t)) << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace ostrel::pb
