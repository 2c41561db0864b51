/*
 * Checks PIN sealing and opening from several sides: against itself, against Python's AESGCM run
 * as a child process, and against damaged or malformed input. A sealed text is Base64 over a
 * 12-byte nonce, the ciphertext and a 16-byte tag, and the plaintext is the PIN as four big-endian
 * bytes. The Python helper takes all its requests in one batch and answers one line per request in
 * the same order, so tests index its output by position. The failure tests swap the global log
 * sink for a capturing one, since whether a failure logs is part of what they check.
 */
#include "encryption/pin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "common/base64.h"
#include "common/logging.h"
#include "support/process.h"

namespace ostrel::encryption {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "00112233445566778899aabbccddeeff";  // hex digits, used as 32 raw bytes

// Runs python cryptography's AESGCM. Each input line is "seal <key> <pin>",
// "sealraw <key> <plaintext hex>" (both print Base64 nonce|ct|tag) or
// "open <key> <base64>" (prints the signed PIN).
std::vector<std::string> Python(const std::string& input) {
  // The key goes in as its text characters encoded to bytes, not as decoded hex, so a 32-character
  // key selects AES-256.
  const char* script = R"(
import base64, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
for line in sys.stdin:
    op, key, arg = line.split()
    gcm = AESGCM(key.encode())
    if op == "open":
        raw = base64.b64decode(arg, validate=True)
        print(struct.unpack(">i", gcm.decrypt(raw[:12], raw[12:], None))[0])
    else:
        plain = struct.pack(">i", int(arg)) if op == "seal" else bytes.fromhex(arg)
        nonce = os.urandom(12)
        print(base64.b64encode(nonce + gcm.encrypt(nonce, plain, None)).decode())
)";
  auto run = testing::RunCommand({"/usr/bin/python3", "-c", script}, {}, input);
  // A non-fatal check, because a function that returns a value cannot use ASSERT. Callers
  // therefore assert the number of lines before they index the result.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> out;
  std::istringstream lines(run.out);
  for (std::string l; std::getline(lines, l);) out.push_back(l);
  return out;
}

TEST(PinAESGCM, RoundTripsAndFreshNonces) {
  auto svc = NewAESGCMEncryptionService(kKey16);
  for (std::int32_t pin : {0, 1234, -1, INT32_MIN, INT32_MAX}) {
    auto text = svc.Encrypt(pin);
    ASSERT_TRUE(text) << pin;
    // 12 nonce bytes, 4 ciphertext bytes and 16 tag bytes make 32, and Base64 turns 32 bytes into
    // 11 groups of 4 characters, 44 with padding. The length is the same for every PIN, so it
    // reveals nothing about the number of digits.
    EXPECT_EQ(text->size(), 44u);
    EXPECT_EQ(*svc.Decrypt(*text), pin);
  }
  EXPECT_NE(*svc.Encrypt(42), *svc.Encrypt(42));
  const IEncryptionService& iface = svc;
  EXPECT_EQ(*iface.Decrypt(*iface.Encrypt(7)), 7);
}

TEST(PinAESGCM, NegativePinSealedAsTwosComplement) {
  // Python unpacks our plaintext as a big-endian signed 32-bit number.
  auto text = EncryptPin(kKey16, -2);
  ASSERT_TRUE(text);
  auto out = Python(fmt::format("open {} {}\n", kKey16, *text));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "-2");
}

TEST(PinAESGCM, InteropWithPythonBothWays) {
  std::string input;
  // Collects nothing in this test; the requests themselves are built up in the input string.
  std::vector<std::pair<std::string, std::string>> ours;  // key, text
  for (const auto& key : {kKey16, kKey32}) {
    for (std::int32_t pin : {987654, -123}) {
      auto text = EncryptPin(key, pin);
      ASSERT_TRUE(text);
      input += fmt::format("open {} {}\nseal {} {}\n", key, *text, key, pin);
    }
  }
  input += fmt::format("seal {} 5555\n", kKey24);
  auto out = Python(input);
  ASSERT_EQ(out.size(), 9u);
  std::size_t i = 0;
  for (const auto& key : {kKey16, kKey32}) {
    for (std::int32_t pin : {987654, -123}) {
      EXPECT_EQ(out[i++], std::to_string(pin)) << key.size();  // python opened ours
      EXPECT_EQ(*DecryptPin(key, out[i++]), pin) << key.size();  // we open python's
    }
  }
  // AES-192 texts decrypt though we never make them.
  EXPECT_EQ(*DecryptPin(kKey24, out[8]), 5555);
  // Sealing is stricter than opening: the 24-byte key that just opened a text is refused here.
  auto no = EncryptPin(kKey24, 5555);
  ASSERT_FALSE(no);
  EXPECT_TRUE(no.error().Is(ErrKeyLength));
  EXPECT_EQ(no.error().Message(), "key length too short");
}

TEST(PinAESGCM, ThirtyTwoHexDigitsAreRawBytesNotHex) {
  auto text = EncryptPin(kKey32, 99);
  ASSERT_TRUE(text);
  // The same digits hex-decoded would be a 16-byte key: it must not open.
  auto wrong = DecryptPin(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16), *text);
  EXPECT_FALSE(wrong);
  EXPECT_EQ(*DecryptPin(kKey32, *text), 99);
}

TEST(PinAESGCM, KeyLengths) {
  // The values sit around the two accepted sizes, 16 and 32, and include 24, which is a valid AES
  // size but refused for sealing.
  for (std::size_t n : {0, 8, 15, 17, 24, 31, 33}) {
    auto r = EncryptPin(std::string(n, 'k'), 1);
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().Is(ErrKeyLength)) << n;
  }
  auto text = *EncryptPin(kKey16, 1);
  // When opening, a bad size is reported by cipher creation, with the size in the message, rather
  // than with the sealing message.
  auto r = DecryptPin("short", text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed create cipher: invalid key size 5");
}

class PinAESGCMDecrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink's lambda holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override { logging::SetSink(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(PinAESGCMDecrypt, Failures) {
  auto text = *EncryptPin(kKey16, 4321);
  auto raw = *base64::Decode(text);
  auto tampered = raw;
  // Bytes 0 to 11 are the nonce and 12 to 15 the ciphertext, so this flips one bit of the third
  // ciphertext byte and the tag no longer matches.
  tampered[14] ^= 0x01;
  // Both plaintexts are sealed correctly, so they pass the tag check and reach the PIN reading
  // step. The second is 0x0000002a, which is 42, plus one extra byte.
  auto sealed = Python(fmt::format("sealraw {} 0102\nsealraw {} 0000002aff\n", kKey16, kKey16));
  ASSERT_EQ(sealed.size(), 2u);

  // The 11-byte cut is one short of a nonce; the 20-byte cut leaves 8 bytes after it, fewer than a
  // tag needs.
  struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"", "failed create nonce"},
      {base64::Encode(std::span(raw).first(11)), "failed create nonce"},
      {base64::Encode(std::span(raw).first(20)), "failed decrypt ciphertext"},
      {base64::Encode(tampered), "failed decrypt ciphertext"},
      {sealed[0], "failed to read pin"},  // a 2-byte plaintext
  };
  for (const auto& c : cases) {
    auto r = DecryptPin(kKey16, c.data);
    ASSERT_FALSE(r) << c.data;
    EXPECT_THAT(r.error().Message(), StartsWith(c.error)) << c.data;
  }
  EXPECT_EQ(*DecryptPin(kKey16, sealed[1]), 42);  // bytes after the first four are ignored
  EXPECT_TRUE(lines.empty());
  // Our texts decrypt only under their own key.
  EXPECT_THAT(DecryptPin("fedcba9876543210", text).error().Message(), StartsWith("failed decrypt ciphertext"));
}

TEST_F(PinAESGCMDecrypt, NotBase64LogsThenFails) {
  auto r = DecryptPin(kKey16, "not base64!");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("failed decode base64 data: "));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Could not decode Base64 key. ["));
  EXPECT_THAT(lines[0], HasSubstr(R"("level":"error")"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("module")));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr(kKey16)));
}

TEST(PinPlain, EncryptAndDecrypt) {
  auto svc = NewPlainEncryptionService("ignored");
  EXPECT_EQ(*svc.Encrypt(-42), "-42");
  EXPECT_EQ(*svc.Encrypt(1234), "1234");
  EXPECT_EQ(*svc.Encrypt(0), "0");

  // The text is read as a signed 64-bit number and cut to 32 bits. For example -2147483649 has the
  // low bits 0x7FFFFFFF, which read as 2147483647.
  struct {
    std::string text;
    std::int32_t pin;
  } good[] = {{"1234", 1234},
              {"+77", 77},
              {"-42", -42},
              {"007", 7},
              {"4294967295", -1},                     // low 32 bits
              {"4294967296", 0},
              {"-2147483649", 2147483647},
              {"9223372036854775807", -1},
              {"-9223372036854775808", 0}};
  for (const auto& c : good) {
    auto r = svc.Decrypt(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.pin) << c.text;
  }
  // The long numbers lie just outside the signed 64-bit range on either side, or far beyond it;
  // the others break the syntax of an optional single sign followed by decimal digits.
  for (std::string bad : {"", "+", "-", "12a", " 12", "12 ", "1_000", "0x10", "--1", "+-1", "9223372036854775808",
                          "-9223372036854775809", "99999999999999999999999"}) {
    auto r = svc.Decrypt(bad);
    ASSERT_FALSE(r) << bad;
    // The error names no digits: the text is a PIN.
    EXPECT_THAT(r.error().Message(), ::testing::AnyOf("invalid syntax", "value out of range")) << bad;
  }
}

}  // namespace
}  // namespace ostrel::encryption
