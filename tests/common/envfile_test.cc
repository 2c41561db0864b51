/*
 * Feeds whole file texts to the env-file parser and compares the entries or the error that come
 * back. One table covers accepted syntax, one loop covers texts that must fail as a whole, and the
 * last test covers which file names count as env files. Expansion falls back to the process
 * environment, so the grammar test sets and unsets its variables before it parses.
 */
#include "common/envfile.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace ostrel::common {
namespace {

using Entries = EnvEntries;

TEST(EnvFile, Grammar) {
  ::setenv("ENVFILE_TEST_FROM_ENV", "outer", 1);
  ::unsetenv("ENVFILE_TEST_UNSET_NAME");
  ::unsetenv("ENVFILE_TEST_LATER");
  // want keeps file order and duplicates: "A=1\nA=2" must give two A entries, not one merged
  // value.
  struct Case {
    const char* text;
    Entries want;
  };
  const Case cases[] = {
      {"A=1\nB = two words  \n  C=3", {{"A", "1"}, {"B", "two words"}, {"C", "3"}}},
      {"app_port=8000\nx.y_z=1", {{"app_port", "8000"}, {"x.y_z", "1"}}},
      {"KEY: value\nK2:\tv2", {{"KEY", "value"}, {"K2", "v2"}}},
      {"export A=1\nexport   B: 2\nexport = 3", {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
      {"# comment\n\n   # indented\nA=1 # trailing\nB=x#y\nC=#only", {{"A", "1"}, {"B", "x"}, {"C", ""}}},
      {"A=\nB =", {{"A", ""}, {"B", ""}}},
      // Single quotes are literal.
      {R"(A='  $HOME \n # x ' # c)", {{"A", R"(  $HOME \n # x )"}}},
      // Double quotes resolve escapes in one pass.
      {R"(A="a\nb\rc\"d\\n\$X")", {{"A", "a\nb\rc\"d\\n$X"}}},
      {R"(A="x" # say "hi")", {{"A", "x"}}},
      {R"(A="x" y)", {{"A", R"("x" y)"}}},
      // Expansion: earlier lines, then the environment, else empty; lower-case names stay.
      {"A=one\nB=$A-${A}\nC=\"$ENVFILE_TEST_FROM_ENV\"\nD=${ENVFILE_TEST_UNSET_NAME}.\nE=$a $ ${A\nF=\\$A",
       {{"A", "one"}, {"B", "one-one"}, {"C", "outer"}, {"D", "."}, {"E", "$a $ ${A"}, {"F", "$A"}}},
      {"ENVFILE_TEST_FROM_ENV=inner\nB=$ENVFILE_TEST_FROM_ENV",
       {{"ENVFILE_TEST_FROM_ENV", "inner"}, {"B", "inner"}}},
      // An expanded value is not expanded again.
      {"A=$ENVFILE_TEST_LATER\nENVFILE_TEST_LATER=\\$A\nC=\"$ENVFILE_TEST_LATER\"",
       {{"A", ""}, {"ENVFILE_TEST_LATER", "$A"}, {"C", "$A"}}},
      {"\xEF\xBB\xBF" "A=1\r\nB=2\rC=3\r\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseEnvFile(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(EnvFile, OneMalformedLineFailsTheFile) {
  for (const char* text : {"A=1\nB\nC=3", "A:1", "A:", "=1", "-A=1", "A B=1", "A='open", "A=\"open\\\"",
                           "export", "A=1\n\xEF\xBB\xBF" "B=2", "A=\"x\" y\nB='z"}) {
    auto got = ParseEnvFile(text);
    ASSERT_FALSE(got) << text;
    // An "=" in the message would mean that a piece of the input, perhaps a secret value, had been
    // copied into it.
    EXPECT_EQ(got.error().Message().find('='), std::string::npos) << "no input in the error";
  }
  // Lines count from 1, and the good first line does not save the file.
  EXPECT_EQ(ParseEnvFile("A=1\nB C").error().Message(), "malformed line 2");
}

TEST(EnvFile, OnlyEnvNamesAreRead) {
  for (const char* name : {".env", "x.env", "/etc/a.b/prod.env", "dir/.dotenv", "x.dotenv"}) {
    EXPECT_TRUE(IsEnvFileName(name)) << name;
  }
  // The match is case-sensitive and looks at the end of the whole path, so "conf.env/file" fails
  // in spite of its directory.
  for (const char* name : {"config", "env", "x.env.bak", "x.ENV", "x.json", "conf.env/file", ""}) {
    EXPECT_FALSE(IsEnvFileName(name)) << name;
  }
  EXPECT_FALSE(ReadEnvFile("/nonexistent-dir-for-test/x.env"));
}

}  // namespace
}  // namespace ostrel::common
