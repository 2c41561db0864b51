#include "utils/time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace ostrel::utils {
namespace {

TEST(Time, ZeroTimeIsDefaultAndFormats) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FormatAndParseTable) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1, 1), "1969-12-31T23:59:59.000000001Z"},
      {Time::FromDate(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format(), c.text);
    auto back = Time::Parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(Time, ParseOffsetsAndRefusals) {
  auto t = Time::Parse("2023-11-15T00:13:20,25+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::FromUnix(1700000000, 250000000));
  for (const char* bad : {"2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-04-31T00:00:00Z",
                          "2023-11-14T24:00:00Z", "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20+0200", "2023-11-14T22:13:20Zx",
                          "2023-11-14t22:13:20Z"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

TEST(Time, NowAndUnixTimeAgree) {
  // time() reads the kernel's coarse clock, which may turn to the next second
  // a tick later than the precise one: a second of slack after it.
  const auto before = std::time(nullptr);
  const auto now = UnixTime();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr) + 1);
  EXPECT_LE(Time::Now().Unix() - now, 1);
}

}  // namespace
}  // namespace ostrel::utils
