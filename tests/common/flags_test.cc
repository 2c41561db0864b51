/*
 * Checks the command-line flag set and the integer and duration parsers, which follow the rules of
 * Go's flag package. Flags are registered first and hand back pointers; Parse then fills the
 * values behind them, so the tests read the pointers only after Parse.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace ostrel::flags {
namespace {

using namespace std::chrono_literals;

TEST(Flags, ValuesAfterBlankOrEqualsAndBoolForms) {
  FlagSet fs("prog");
  auto* env = fs.String("env", ".env", "Environment flag");
  auto* version = fs.Bool("version", false, "Displays the application version.");
  auto* n = fs.Int("workers", 4, "workers");
  auto* d = fs.Duration("timeout", 30s, "timeout");
  // "-version" is boolean and takes no following word, so "-timeout" is read as a flag. Parsing
  // stops at the first plain word, "rest", which is why the unknown "-x" after it is an argument
  // and not an error.
  ASSERT_EQ(fs.Parse({"-env", "a.env", "--workers=0x10", "-version", "-timeout", "1m30s", "rest", "-x"}),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(*env, "a.env");
  EXPECT_TRUE(*version);
  EXPECT_EQ(*n, 16);
  EXPECT_EQ(*d, 90s);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-x"}));
  EXPECT_TRUE(fs.IsSet("env"));

  FlagSet fs2("prog");
  auto* b = fs2.Bool("version", true, "v");
  // A boolean can be turned off only with "=", and "--" ends the flags without becoming an
  // argument itself.
  ASSERT_EQ(fs2.Parse({"-version=false", "--", "-y"}), FlagSet::Outcome::kOk);
  EXPECT_FALSE(*b);
  EXPECT_EQ(fs2.Args(), std::vector<std::string>{"-y"});
}

TEST(Flags, ErrorsAndHelp) {
  // In turn: unknown flag, missing value, bad boolean, doubled underscore, three dashes, empty
  // name.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-nope"}, {"-env"}, {"-version=yes"}, {"-workers", "1__0"}, {"---env"}, {"-=x"}}) {
    FlagSet fs("prog");
    fs.String("env", ".env", "Environment flag");
    fs.Bool("version", false, "v");
    fs.Int("workers", 4, "w");
    EXPECT_EQ(fs.Parse(args), FlagSet::Outcome::kError) << args[0];
  }
  for (const char* h : {"-h", "-help", "--help"}) {
    FlagSet fs("prog");
    EXPECT_EQ(fs.Parse({h}), FlagSet::Outcome::kHelp);
  }
}

TEST(Flags, UsageLooksLikeGo) {
  FlagSet fs("ostrel-vornd");
  fs.String("env", ".env", "Environment flag");
  fs.Bool("version", false, "Displays the application version.");
  fs.Int("w", 4, "workers");
  fs.Bool("v", false, "verbose");
  // Flags are listed by name, not in order of registration. A one-letter boolean keeps its text on
  // the same line, and a false default is not shown.
  EXPECT_EQ(fs.Usage(),
            "Usage of ostrel-vornd:\n"
            "  -env string\n    \tEnvironment flag (default \".env\")\n"
            "  -v\tverbose\n"
            "  -version\n    \tDisplays the application version.\n"
            "  -w int\n    \tworkers (default 4)\n");
}

TEST(Flags, GoIntegerRules) {
  // An empty optional means refusal. A leading 0 selects octal, so "017" is 15 and "08" fails
  // because 8 is no octal digit.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"7777", 7777},   {"0x1E61", 7777},      {"-0b101", -5},    {"0o17", 15},   {"017", 15},
      {"0x_1F", 31},    {"0_17", 15},          {"1_000", 1000},  {"_1", {}},     {"7777abc", {}}, {"08", {}},
      {"", {}},         {"0x", {}},            {"0x1__F", {}},    {"0x1F_", {}},  {"+12", 12},
      {"9223372036854775807", INT64_MAX},      {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},     {"-9223372036854775809", {}}};
  for (auto [text, want] : cases) EXPECT_EQ(ParseInt(text), want) << text;
}

TEST(Flags, GoDurations) {
  // A unit is required except for plain "0", so "240" fails. The last entry overflows 64-bit
  // nanoseconds, which hold about 2.5 million hours.
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> cases[] = {
      {"0", 0ns},        {"90s", 90s},      {"1h30m", 90min},   {"3.5s", 3500ms},   {"-1.5h", -90min},
      {".5s", 500ms},    {"1.s", 1s},       {"300ms", 300ms},   {"1us", 1us},       {"1\xC2\xB5s", 1us},
      {"240", {}},       {"", {}},          {"s", {}},          {".s", {}},         {"1d", {}},
      {"-", {}},         {"1h 2m", {}},     {"9999999999h", {}}};
  for (auto [text, want] : cases) {
    std::chrono::nanoseconds d{};
    bool ok = ParseDuration(text, &d);
    EXPECT_EQ(ok, want.has_value()) << text;
    if (want && ok) {
      EXPECT_EQ(d, *want) << text;
    }
  }
  const std::pair<std::chrono::nanoseconds, const char*> texts[] = {
      {0ns, "0s"},   {4min, "4m0s"},   {3500ms, "3.5s"}, {1h, "1h0m0s"}, {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"}, {12ns, "12ns"}, {-90s, "-1m30s"}, {60s, "1m0s"}, {26h + 3s, "26h0m3s"}};
  // Hours are the largest unit, so 26h stays "26h0m3s" and does not turn into days.
  for (auto [d, text] : texts) EXPECT_EQ(FormatDuration(d), text);
}

}  // namespace
}  // namespace ostrel::flags
