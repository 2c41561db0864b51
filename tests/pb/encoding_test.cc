#include "pb/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pb/wrapper.h"

namespace ostrel::pb {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Encoding, Positions) {
  struct {
    double degrees;
    std::uint32_t raw;
  } to[] = {{90, 0x40000000}, {-90, 0xC0000000}, {180, 0x80000000}, {-180, 0x80000000}, {45.5, 0x205B05B0}, {0.0, 0}};
  for (auto c : to) EXPECT_EQ(DoubleToFixed(c.degrees), c.raw) << c.degrees;
  EXPECT_EQ(FixedToDouble(0x40000000), 90.0);
  EXPECT_EQ(FixedToDouble(0x80000000), -180.0);
  EXPECT_EQ(FixedToDouble(0x205B05B0), 45.49999997019768);
  EXPECT_EQ(FixedToDouble(0xFFFFFFFF), 0.0);
  // The smallest negative step lands on the "no position" value.
  EXPECT_EQ(DoubleToFixed(-180.0 / 2147483648.0), 0xFFFFFFFFu);
  // Values from outside that cannot be converted stay defined.
  EXPECT_EQ(DoubleToFixed(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(DoubleToFixed(std::numeric_limits<double>::infinity()), 0u);
}

TEST(Encoding, Hitags) {
  using Tag = std::array<std::uint8_t, 5>;
  EXPECT_EQ(TagToBytes(0xA1B2C3D4E5), (Tag{0xA1, 0xB2, 0xC3, 0xD4, 0xE5}));
  EXPECT_EQ(TagToBytes(0xFFA1B2C3D4E5), (Tag{0xA1, 0xB2, 0xC3, 0xD4, 0xE5}));
  EXPECT_EQ(BytesToTag(Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5}), 0xA1B2C3D4E5u);
  EXPECT_EQ(BytesToTag(Bytes{}), 0u);
  EXPECT_EQ(BytesToTag(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}), 0x0203040506070809u);
  EXPECT_EQ(BytesToTag(std::string_view("\x01\x02", 2)), 0x0102u);
}

TEST(Encoding, KeyVersion) {
  EXPECT_EQ(KeyVersionToString(0), "0.0.0");
  EXPECT_EQ(KeyVersionToString(0x00FFFFFF), "255.255.255");
  EXPECT_EQ(KeyVersionToString(0x01020304), "2.3.4");
}

TEST(Encoding, Clip) {
  std::string s31(31, 'a');
  EXPECT_EQ(Clip(s31, 31), s31);
  EXPECT_EQ(Clip(s31 + "b", 31), s31);
  std::string two = std::string(30, 'a') + "\xC3\xA9";  // é at bytes 31-32
  EXPECT_EQ(Clip(two, 31), std::string(30, 'a'));
  std::string four = std::string(29, 'a') + "\xF0\x9F\x98\x80";  // an emoji at bytes 30-33
  EXPECT_EQ(Clip(four, 31), std::string(29, 'a'));
  EXPECT_EQ(Clip("", 31), "");
  EXPECT_EQ(kPinPlaceholder, 0x12345678u);
}

TEST(Encoding, BufferTypeNames) {
  EXPECT_EQ(BufferTypeName(FINAL), "FINAL");
  EXPECT_EQ(BufferTypeName(EVENT_UPLOAD_REQUEST), "EVENT_UPLOAD_REQUEST");
  EXPECT_EQ(BufferTypeName(15), "15");
  EXPECT_EQ(BufferTypeName(200), "200");
  EXPECT_EQ(BufferTypeName(static_cast<BufferType>(110)), "110");
  int named = 0;
  for (int i = 0; i < 256; ++i) named += BufferType_IsValid(i);
  EXPECT_EQ(named, 29);
}

TEST(Wrapper, SequentialOfEachMessage) {
  Transaction t;
  t.set_sequence(1);
  FingerprintInformation f;
  f.set_sequence(2);
  UserInformation u;
  u.set_sequence(3);
  LockStatusInformation l;
  l.set_sequence(4);
  KeyTransactionSetup k;
  k.set_sequence(5);
  Notification n;
  n.set_sequence(0xFFFFFFFF);
  std::vector<std::unique_ptr<ITransactionalMessage>> pending;
  pending.push_back(NewTransactionalMessage(t));
  pending.push_back(NewTransactionalMessage(f));
  pending.push_back(NewTransactionalMessage(u));
  pending.push_back(NewTransactionalMessage(l));
  pending.push_back(NewTransactionalMessage(k));
  pending.push_back(NewTransactionalMessage(n));
  std::vector<std::uint32_t> seqs;
  for (auto& m : pending) seqs.push_back(m->Sequential());
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 0xFFFFFFFF}));
  EXPECT_EQ(pending[5]->Message().GetDescriptor()->name(), "Notification");
}

}  // namespace
}  // namespace ostrel::pb
