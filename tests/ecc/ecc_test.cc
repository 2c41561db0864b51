/*
 * Checks the server's half of an elliptic-curve key exchange against an independent peer, a Python
 * script that generates key pairs and derives secrets. A test takes a public key from the peer,
 * wraps it in a curve record or passes it bare, and gives it to HandleMBEDCurve. The returned
 * public key then goes back to the peer, whose secret must equal the one computed here. The
 * remaining tests cover fresh keys for each call, the string view overload and the points that
 * must be refused, including which step refuses them.
 */
#include "ecc/ecc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace ostrel::ecc {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads two digits at a time and drops an odd last one; std::stoi throws if a pair does not start
// with a hex digit.
Bytes Unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

// Takes the first argument by value, so the caller's bytes stay unchanged and a braced header can
// be passed directly.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The key's side, played by python cryptography.
struct PeerKey {
  std::string curve;
  // Kept as the text the script printed, because it is only handed back to the script to derive
  // the secret.
  std::string priv;
  Bytes pub;
};

std::string Peer(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", (testing::SourceDir() / "tests/ecc/ecc_peer.py").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunCommand(argv);
  // ASSERT_EQ cannot be used in a function that returns a value, so after a failed run the caller
  // still goes on with whatever was printed.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

PeerKey Generate(const std::string& curve, bool compressed = false) {
  std::istringstream in(Peer(compressed ? std::vector<std::string>{"gen", curve, "compressed"}
                                        : std::vector<std::string>{"gen", curve}));
  PeerKey k{curve, "", {}};
  std::string pub;
  in >> k.priv >> pub;
  k.pub = Unhex(pub);
  return k;
}

// The secret the key computes from the server's public key (PublicParams
// without its length byte).
Bytes PeerSecret(const PeerKey& k, const Bytes& server_pub) {
  std::string out = Peer({"derive", k.curve, k.priv, Hex(server_pub)});
  // Only the first line is the secret; without a newline, find gives npos and the whole output is
  // taken.
  return Unhex(out.substr(0, out.find('\n')));
}

// The length is the one expected in the answer: 0x20 for an X25519 key of 32 bytes, 0x41 for a
// P-256 point of 65. The assertions here end only this helper, not the calling test.
void ExpectAgreement(const PeerKey& key, const Bytes& parameters, std::uint8_t length) {
  auto info = HandleMBEDCurve(parameters);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  ASSERT_EQ(info->PublicParams.size(), 1u + length);
  EXPECT_EQ(info->PublicParams[0], length);
  if (length == 0x41) {
    // 0x04 marks an uncompressed point, with both coordinates following it.
    EXPECT_EQ(info->PublicParams[1], 0x04);
  }
  ASSERT_EQ(info->SharedKey.size(), 32u);
  Bytes server_pub(info->PublicParams.begin() + 1, info->PublicParams.end());
  EXPECT_EQ(Hex(PeerSecret(key, server_pub)), Hex(info->SharedKey));
}

TEST(HandleMBEDCurve, X25519RecordAgreesWithPeer) {
  auto key = Generate("x25519");
  // The record's length byte is not trusted: right, zero and too large all work.
  for (std::uint8_t len : {0x20, 0x00, 0xFF}) {
    SCOPED_TRACE(len);
    // The record is 3, the curve identifier in two bytes (0x001D is 29), a length byte and then
    // the point.
    ExpectAgreement(key, Concat({3, 0x00, 0x1D, len}, key.pub), 0x20);
  }
}

TEST(HandleMBEDCurve, P256RecordAndBarePointAgreeWithPeer) {
  auto key = Generate("p256");
  // One marker byte and two coordinates of 32 bytes each.
  ASSERT_EQ(key.pub.size(), 65u);
  for (std::uint8_t len : {0x41, 0x00, 0xFF}) {
    SCOPED_TRACE(len);
    ExpectAgreement(key, Concat({3, 0x00, 0x17, len}, key.pub), 0x41);
  }
  // Any curve identifier but 29 means P-256.
  ExpectAgreement(key, Concat({3, 0x12, 0x34, 0x41}, key.pub), 0x41);
  // Without a record header the input starts with the point's own 0x04 and is taken as P-256.
  ExpectAgreement(key, key.pub, 0x41);
}

TEST(HandleMBEDCurve, FreshServerKeyPerCall) {
  for (const char* curve : {"x25519", "p256"}) {
    auto key = Generate(curve);
    Bytes params = std::string(curve) == "x25519" ? Concat({3, 0, 0x1D, 0x20}, key.pub) : key.pub;
    auto a = HandleMBEDCurve(params);
    auto b = HandleMBEDCurve(params);
    ASSERT_TRUE(a && b);
    // The input is the same both times, so a difference can only come from a new server key pair.
    EXPECT_NE(a->PublicParams, b->PublicParams) << curve;
    EXPECT_NE(a->SharedKey, b->SharedKey) << curve;
  }
}

TEST(HandleMBEDCurve, StringViewFormMatchesBytes) {
  auto key = Generate("x25519");
  Bytes params = Concat({3, 0, 0x1D, 0x20}, key.pub);
  auto info = HandleMBEDCurve(std::string_view(reinterpret_cast<const char*>(params.data()), params.size()));
  ASSERT_TRUE(info.has_value());
  Bytes server_pub(info->PublicParams.begin() + 1, info->PublicParams.end());
  EXPECT_EQ(PeerSecret(key, server_pub), info->SharedKey);
}

TEST(HandleMBEDCurve, RefusesUnusablePoints) {
  auto x = Generate("x25519");
  auto p = Generate("p256");
  auto compressed = Generate("p256", /*compressed=*/true);
  auto p384 = Generate("p384");
  ASSERT_EQ(compressed.pub.size(), 33u);
  ASSERT_EQ(p384.pub.size(), 97u);

  Bytes off_curve = p.pub;
  // Changes the last byte of y, so the length and the marker stay right and only the curve
  // equation can refuse the point.
  off_curve.back() ^= 0x01;
  Bytes x_short(x.pub.begin(), x.pub.end() - 1);
  Bytes x_long = Concat(x.pub, {0});
  Bytes p_short(p.pub.begin(), p.pub.end() - 1);
  Bytes p_long = Concat(p.pub, {0});
  // Compressed form padded to 65 bytes must not sneak through as a P-256 key.
  Bytes compressed_padded = Concat(compressed.pub, Bytes(32, 0));
  Bytes low_order_one(32, 0);
  // X25519 numbers are little-endian, so this is the value 1. Its length is right, but the
  // exchange with it gives an all-zero secret.
  low_order_one[0] = 1;

  struct Case {
    const char* name;
    Bytes params;
    // Tells which step must refuse: malformed points fail when the public key is built, while the
    // zero and low-order X25519 points pass that and fail only when the shared key is computed.
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "failed generate public key: "},
      {"record of one byte", {3}, "failed generate public key: "},
      {"record without point", {3, 0, 0x1D}, "failed generate public key: "},
      {"record with empty point", {3, 0, 0x1D, 0x20}, "failed generate public key: "},
      {"X25519 key of 31 bytes", Concat({3, 0, 0x1D, 0x20}, x_short), "failed generate public key: "},
      {"X25519 key of 33 bytes", Concat({3, 0, 0x1D, 0x20}, x_long), "failed generate public key: "},
      {"P-256 point as X25519 key", Concat({3, 0, 0x1D, 0x41}, p.pub), "failed generate public key: "},
      {"X25519 key as bare P-256 point", x.pub, "failed generate public key: "},
      {"compressed P-256 point in record", Concat({3, 0, 0x17, 0x21}, compressed.pub), "failed generate public key: "},
      {"compressed P-256 point bare", compressed.pub, "failed generate public key: "},
      {"compressed P-256 point padded", compressed_padded, "failed generate public key: "},
      {"P-256 point of 64 bytes", p_short, "failed generate public key: "},
      {"P-256 point of 66 bytes", p_long, "failed generate public key: "},
      {"P-256 point not on curve", off_curve, "failed generate public key: "},
      {"P-256 point at infinity", {0x00}, "failed generate public key: "},
      {"P-384 point under its own id", Concat({3, 0, 0x18, 0x61}, p384.pub), "failed generate public key: "},
      {"X25519 zero point", Concat({3, 0, 0x1D, 0x20}, Bytes(32, 0)), "failed generate shared key: "},
      {"X25519 low-order point 1", Concat({3, 0, 0x1D, 0x20}, low_order_one), "failed generate shared key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = HandleMBEDCurve(c.params);
    // Must stop the test here on success, since the next lines read the error, which exists only
    // after a failure.
    ASSERT_FALSE(info.has_value());
    EXPECT_THAT(info.error().Message(), ::testing::StartsWith(c.prefix));
    // The cause follows the context.
    EXPECT_GT(info.error().Message().size(), std::string(c.prefix).size());
  }
}

}  // namespace
}  // namespace ostrel::ecc
