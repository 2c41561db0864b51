#include "wexo/http.h"

#include <gtest/gtest.h>

#include "wexo/dump.h"

namespace ostrel::wexo {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"", ""}, Case{"AZaz09-._~", "AZaz09-._~"}, Case{"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
                        Case{"100% ok+", "100%25%20ok%2B"}, Case{"..", ".."}, Case{"\xC3\xA9\n", "%C3%A9%0A"}}) {
    EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
  }
}

TEST(JoinURL, AppendsPathAndKeepsTheHost) {
  EXPECT_EQ(JoinURL("http://127.0.0.1:8080", "/vornservice/key/").value(), "http://127.0.0.1:8080/vornservice/key/");
  EXPECT_EQ(JoinURL("http://h/base/", "/x?q=1").value(), "http://h/base//x?q=1");
  EXPECT_EQ(JoinURL("https://h", "//evil.example/x").value(), "https://h//evil.example/x");
  for (auto [base, path] : std::vector<std::pair<std::string, std::string>>{
           {"http://h", "x"}, {"http://h", ""}, {"http://h", "/a b"}, {"http://h", "/a\r\nb"}, {"h", "/x"},
           {"file:///etc", "/passwd"}}) {
    EXPECT_FALSE(JoinURL(base, path).has_value()) << base << path;
  }
  // A base without a path: "@host" or ":port" after it would change the
  // authority; the leading "/" rule already stops both.
  EXPECT_FALSE(JoinURL("http://h", "@evil/x").has_value());
  EXPECT_FALSE(JoinURL("http://h", ":9/x").has_value());
}

TEST(Headers, CanonicalNamesAndValidation) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-custom-id"), "X-Custom-Id");
  RequestHeaders h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  EXPECT_TRUE(h.Has("ACCEPT"));
  EXPECT_EQ(h.Entries().size(), 2u);
  EXPECT_TRUE(h.Validate().has_value());
  h.Add("X", std::string("v\0w", 3));
  EXPECT_FALSE(h.Validate().has_value());
  EXPECT_EQ(PathForLog("/a/b?token=1#f"), "/a/b");
}

TEST(DebugPrint, HexDumpLayout) {
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  EXPECT_EQ(FormatDump("Public Params", data),
            "Public Params\n"
            "00000000 A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF \n"
            "00000010 B0 B1 B2 B3 \n"
            "Total bytes 20\n");
  EXPECT_EQ(FormatDump("empty", {}), "empty\nTotal bytes 0\n");

  SetDumpEnabled(false);
  ::testing::internal::CaptureStdout();
  DebugPrint("off", data);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  SetDumpEnabled(true);
  ::testing::internal::CaptureStdout();
  DebugPrint("on", std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "on\n00000000 01 \nTotal bytes 1\n");
  SetDumpEnabled(false);
}

}  // namespace
}  // namespace ostrel::wexo
