#include "common/base64.h"

#include <gtest/gtest.h>

namespace ostrel::base64 {
namespace {

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, RFC4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(Encode(std::string_view(plain)), enc);
    auto d = Decode(enc);
    ASSERT_TRUE(d) << enc;
    EXPECT_EQ(Str(*d), plain);
  }
  EXPECT_EQ(EncodeURL(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(Str(*DecodeURL("-_8")), "\xfb\xff");
}

TEST(Base64, RefusesNonCanonical) {
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v\n", "Zm=v", "Zm9-", "====", "Zg==Zg=="}) {
    EXPECT_FALSE(Decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "-_9", "a+b"}) {
    EXPECT_FALSE(DecodeURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::base64
