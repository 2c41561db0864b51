/*
 * Checks JWT signing and verification against PyJWT, run as a Python child process, so that a
 * mistake shared by both directions of our own code would still show. Tokens minted there go
 * through VerifyJwt, and tokens from SignJwt are decoded there. The current time is passed to
 * VerifyJwt as a fixed number, so expiry cases do not depend on the clock.
 */
#include "common/jwt.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "common/base64.h"

namespace ostrel::common {
namespace {

// Runs /usr/bin/python3 with a script and arguments; its standard output.
std::string Python(const std::string& script, const std::vector<std::string>& args) {
  // The command runs through a shell. Inside single quotes only a single quote is special, so each
  // one closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string cmd = "/usr/bin/python3 -c " + quote(script);
  for (const auto& a : args) cmd += " " + quote(a);
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A failing script, for example one where PyJWT rejects the token, exits non-zero and fails the
  // test here, even if the output is usable.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kSecret = "plain-sign-@-moon-cats";

// A token minted by PyJWT, an independent implementation.
std::string PyJwt(const std::string& alg, const std::string& secret, const nlohmann::json& claims) {
  static const char* kScript =
      "import json, sys, jwt\n"
      "alg, secret, claims = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])\n"
      "print(jwt.encode(claims, None if alg == 'none' else secret, algorithm=alg), end='')\n";
  return Python(kScript, {alg, secret, claims.dump()});
}

// PyJWT's verdict on one of our tokens.
nlohmann::json PyDecode(const std::string& token, const std::string& alg, const std::string& secret) {
  // Expiry checking is off because PyJWT would compare exp with the real clock, while these tokens
  // are dated from kNow.
  static const char* kScript =
      "import json, sys, jwt\n"
      "print(json.dumps(jwt.decode(sys.argv[1], sys.argv[3], algorithms=[sys.argv[2]],"
      " options={'verify_exp': False})))\n";
  // Unreadable output gives a discarded value instead of an exception, and the caller's comparison
  // then fails.
  return nlohmann::json::parse(Python(kScript, {token, alg, secret}), nullptr, false);
}

TEST(Jwt, AcceptsPyJwtTokensOfAllowedAlgorithms) {
  nlohmann::json claims = {{"userId", "u-1"}, {"keyId", "k-9"}, {"exp", kNow + 60}, {"nbf", kNow}, {"iat", kNow}};
  for (auto [name, alg] : {std::pair{"HS256", JwtAlgorithm::kHS256}, std::pair{"HS384", JwtAlgorithm::kHS384},
                           std::pair{"HS512", JwtAlgorithm::kHS512}}) {
    auto token = PyJwt(name, kSecret, claims);
    auto got = VerifyJwt(token, kSecret, {JwtAlgorithm::kHS256, JwtAlgorithm::kHS384, JwtAlgorithm::kHS512}, kNow);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    EXPECT_EQ(*got, claims) << name;
  }
  // The limits are inclusive: exp at now, nbf and iat at now.
  auto edge = PyJwt("HS256", kSecret, {{"exp", kNow}, {"nbf", kNow}, {"iat", kNow}});
  EXPECT_TRUE(VerifyJwt(edge, kSecret, {JwtAlgorithm::kHS256}, kNow));
  // No time claims at all is fine for the parse.
  EXPECT_TRUE(VerifyJwt(PyJwt("HS256", kSecret, {{"a", 1}}), kSecret, {JwtAlgorithm::kHS256}, kNow));
}

TEST(Jwt, RefusesBadTokens) {
  const nlohmann::json good = {{"userId", "u-1"}, {"exp", kNow + 60}};
  const std::string valid = PyJwt("HS256", kSecret, good);
  // Swaps the payload for one with another userId and keeps the original header and signature, so
  // that only the signature check can catch it.
  auto tamper_payload = [&] {
    auto first = valid.find('.');
    auto second = valid.find('.', first + 1);
    nlohmann::json other = good;
    other["userId"] = "admin";
    return valid.substr(0, first + 1) + base64::EncodeURL(other.dump()) + valid.substr(second);
  };
  struct Case {
    std::string what;
    std::string token;
    std::string error;
  };
  // The error texts also fix the order of checks. A correctly signed HS512 token is refused for
  // its method, and the "none" header with a kept signature gets the same error, so the algorithm
  // is judged before the signature. The truncated signature loses 3 of its 43 characters; the
  // remaining 40 still decode, to 30 bytes instead of 32, so it counts as invalid and not as
  // malformed.
  const Case cases[] = {
      {"HS512 where only HS256 is allowed", PyJwt("HS512", kSecret, good), "unexpected signing method: HS512"},
      {"alg none", PyJwt("none", "", good), "unexpected signing method: none"},
      {"alg none with the HS256 signature kept",
       base64::EncodeURL(std::string_view(R"({"alg":"none","typ":"JWT"})")) + valid.substr(valid.find('.')),
       "unexpected signing method: none"},
      {"expired", PyJwt("HS256", kSecret, {{"exp", kNow - 1}}), "token is expired"},
      {"nbf in the future", PyJwt("HS256", kSecret, {{"nbf", kNow + 1}}), "token is not valid yet"},
      {"iat in the future", PyJwt("HS256", kSecret, {{"iat", kNow + 1}}), "token used before issued"},
      {"exp not a number", PyJwt("HS256", kSecret, {{"exp", "soon"}}), "exp claim is not a number"},
      {"wrong secret", PyJwt("HS256", "renew-token-@-delta-echo-xyz", good), "signature is invalid"},
      {"tampered payload", tamper_payload(), "signature is invalid"},
      {"truncated signature", valid.substr(0, valid.size() - 3), "signature is invalid"},
      {"two segments", valid.substr(0, valid.rfind('.')), "token is malformed"},
      {"four segments", valid + ".x", "token is malformed"},
      {"empty", "", "token is malformed"},
      {"header not Base64", "!!!" + valid.substr(valid.find('.')), "token is malformed"},
      {"header not JSON", base64::EncodeURL(std::string_view("alg")) + valid.substr(valid.find('.')),
       "token is malformed"},
      {"signature with padding", valid + "=", "token is malformed"},
      {"header nested beyond the JSON depth limit",
       base64::EncodeURL(R"({"alg":"HS256","x":)" + std::string(300, '[') + std::string(300, ']') + "}") +
           valid.substr(valid.find('.')),
       "token is malformed"},
  };
  for (const auto& c : cases) {
    auto got = VerifyJwt(c.token, kSecret, {JwtAlgorithm::kHS256}, kNow);
    ASSERT_FALSE(got) << c.what;
    // Only the start is compared, so a message may carry further detail after it.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.what << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message().find(kSecret), std::string::npos) << c.what;
  }
}

TEST(Jwt, SignsTokensThatPyJwtAccepts) {
  nlohmann::json claims = {{"userId", "u-1"}, {"sessionCookie", ""}, {"exp", kNow + 3600}};
  for (auto [name, alg] : {std::pair{"HS256", JwtAlgorithm::kHS256}, std::pair{"HS512", JwtAlgorithm::kHS512}}) {
    auto token = SignJwt(alg, kSecret, claims);
    ASSERT_TRUE(token);
    EXPECT_EQ(PyDecode(*token, name, kSecret), claims) << name;
    auto back = VerifyJwt(*token, kSecret, {alg}, kNow);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, claims);
  }
  // The header JSON has 27 bytes, which is 36 Base64 characters without padding, so the first 36
  // characters are the complete header segment.
  auto header = base64::DecodeURL(SignJwt(JwtAlgorithm::kHS256, kSecret, claims)->substr(0, 36));
  ASSERT_TRUE(header);
  EXPECT_EQ(std::string(header->begin(), header->end()), R"({"alg":"HS256","typ":"JWT"})");
  // Claims have to be a JSON object; an array is refused instead of signed.
  EXPECT_FALSE(SignJwt(JwtAlgorithm::kHS256, kSecret, nlohmann::json::array()));
}

}  // namespace
}  // namespace ostrel::common
