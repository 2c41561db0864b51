#include "encryption/aes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/process.h"

namespace ostrel::encryption {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(AESCipher, KeyLength) {
  for (std::size_t n : {0, 1, 15, 17, 24, 32}) {
    auto c = NewAESCipher(Bytes(n, 7));
    ASSERT_FALSE(c) << n;
    EXPECT_EQ(c.error().Message(), "iv length or key length error");
  }
  auto c = NewAESCipher(Bytes(16, 7));
  ASSERT_TRUE(c);
  auto iv = c->GenerateIV();
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->size(), 16u);
}

// Both ways of setting the counter: the counter blocks and the re-initialised
// context.
TEST(AESCipher, NISTSP800_38A_F51) {
  Bytes key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes counter = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  Bytes cipher = Unhex(
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  for (std::size_t counterBlocksUpTo : {SIZE_MAX, std::size_t{0}}) {
    SCOPED_TRACE(counterBlocksUpTo);
    auto c = NewAESCipher(key, counterBlocksUpTo);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->Decrypt(Cat(counter, cipher)), plain);
    EXPECT_EQ(*c->Decrypt(Cat(counter, plain)), cipher);  // counter mode is symmetric
    // A cut last block uses the key stream's prefix, and leaves nothing behind
    // for the next payload.
    EXPECT_EQ(*c->Decrypt(Cat(counter, Bytes(cipher.begin(), cipher.begin() + 37))),
              Bytes(plain.begin(), plain.begin() + 37));
    Bytes into(plain.size(), 0xEE);
    ASSERT_TRUE(c->DecryptTo(Cat(counter, cipher), into));
    EXPECT_EQ(into, plain);
    // A cipher moved into another keeps its key and its way.
    auto other = NewAESCipher(Bytes(16, 1), counterBlocksUpTo == 0 ? SIZE_MAX : 0);
    ASSERT_TRUE(other);
    *other = std::move(*c);
    EXPECT_EQ(*other->Decrypt(Cat(counter, cipher)), plain);
    AESCipher moved(std::move(*other));
    EXPECT_EQ(*moved.Decrypt(Cat(counter, cipher)), plain);
  }
}

TEST(AESCipher, RoundTripsAndFreshIVs) {
  auto c = NewAESCipher(Bytes(16, 0x42));
  ASSERT_TRUE(c);
  for (std::size_t n : {0, 1, 15, 16, 17, 4000, 4093}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    auto enc = c->Encrypt(plain);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->size(), n + 16);
    EXPECT_EQ(*c->Decrypt(*enc), plain) << n;
    // The buffer forms give and take the same bytes.
    Bytes sealed(n + 16, 0xEE), opened(n, 0xEE);
    ASSERT_TRUE(c->EncryptTo(plain, sealed));
    EXPECT_EQ(*c->Decrypt(sealed), plain) << n;
    ASSERT_TRUE(c->DecryptTo(*enc, opened));
    EXPECT_EQ(opened, plain) << n;
  }
  Bytes same(32, 0);
  auto a = c->Encrypt(same), b = c->Encrypt(same);
  EXPECT_NE(Bytes(a->begin(), a->begin() + 16), Bytes(b->begin(), b->begin() + 16));
  EXPECT_NE(Bytes(a->begin() + 16, a->end()), Bytes(b->begin() + 16, b->end()));
}

TEST(AESCipher, ForkedChildNeverRepeatsParentIVs) {
  auto c = NewAESCipher(Bytes(16, 3));
  ASSERT_TRUE(c->Encrypt(Bytes{1}));  // the parent's pool is filled now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto iv = c->GenerateIV();
    bool ok = iv && write(fds[1], iv->data(), iv->size()) == 16;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  Bytes child(16);
  ASSERT_EQ(read(fds[0], child.data(), child.size()), 16);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);
  for (int i = 0; i < 4; ++i) EXPECT_NE(*c->GenerateIV(), child);
}

TEST(AESCipher, ShortInputRefused) {
  auto c = NewAESCipher(Bytes(16, 1));
  for (std::size_t n = 0; n < 16; ++n) EXPECT_FALSE(c->Decrypt(Bytes(n, 9))) << n;
  auto empty = c->Decrypt(Bytes(16, 9));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The buffer forms take only an output of the result's exact size.
  Bytes out(8);
  EXPECT_FALSE(c->DecryptTo(Bytes(8, 9), out));
  for (std::size_t n : {0, 7, 9}) {
    Bytes wrong(n), wrongSealed(n + 16);
    EXPECT_FALSE(c->DecryptTo(Bytes(24, 9), wrong)) << n;
    EXPECT_FALSE(c->EncryptTo(Bytes(8, 9), wrongSealed)) << n;
  }
}

// Python as the independent side, both through its own CTR and through its
// own 128-bit counter arithmetic over ECB blocks. The IVs carry out of the
// low 32, 64 and 96 bits and wrap the whole counter from FF..FF to 00..00,
// within the whole blocks and at a cut last block; the sizes lie on both
// sides of where the counter blocks hand over to the re-initialised
// context, and each way is also forced at every size.
TEST(AESCipher, CounterCarriesAgainstPythonOnBothPaths) {
  Bytes key = Unhex("000102030405060708090a0b0c0d0e0f");
  Bytes plain(4000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(0xA0 + i * 13);
  const std::vector<std::string> ivs = {
      "000102030405060708090a0bfffffffe",  // 2^32 at the third block
      "0001020304050607fffffffffffffffe",  // 2^64 at the third block
      "00000000ffffffffffffffffffffffff",  // 2^96 at the second block
      "fffffffffffffffffffffffffffffffe",  // 2^128 at the third block
      "ffffffffffffffffffffffffffffffff",  // 2^128 at the second block
      "0123456789abcdef0123456789abcdef",
  };
  const std::size_t sizes[] = {0, 17, 33, 83, kCounterBlocksUpTo - 1, kCounterBlocksUpTo, kCounterBlocksUpTo + 1, 4000};
  auto blocksOnly = NewAESCipher(key, SIZE_MAX);
  auto initOnly = NewAESCipher(key, 0);
  auto bySize = NewAESCipher(key);
  ASSERT_TRUE(blocksOnly && initOnly && bySize);
  // Ours, from each way, for python to decrypt.
  auto ours = bySize->Encrypt(std::span(plain).first(83));
  auto oursBlocks = blocksOnly->Encrypt(plain);
  auto oursInit = initOnly->Encrypt(plain);
  ASSERT_TRUE(ours && oursBlocks && oursInit);

  std::string script = fmt::format(R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex("{}")
plain = bytes.fromhex(sys.argv[1])
def ctr(iv, data):
    e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return e.update(data) + e.finalize()
def by_hand(iv, data):
    n = int.from_bytes(iv, "big")
    blocks = b"".join(((n + i) % 2**128).to_bytes(16, "big") for i in range((len(data) + 15) // 16))
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    stream = e.update(blocks) + e.finalize()
    return bytes(a ^ b for a, b in zip(data, stream))
for sealed in sys.argv[2:5]:
    sealed = bytes.fromhex(sealed)
    print(ctr(sealed[:16], sealed[16:]).hex())
for iv in sys.argv[5].split(","):
    for size in map(int, sys.argv[6].split(",")):
        want = by_hand(bytes.fromhex(iv), plain[:size])
        assert want == ctr(bytes.fromhex(iv), plain[:size]), (iv, size)
        print(iv + want.hex())
)",
                                   Hex(key));
  std::string ivList, sizeList;
  for (const auto& iv : ivs) ivList += (ivList.empty() ? "" : ",") + iv;
  for (auto n : sizes) sizeList += (sizeList.empty() ? "" : ",") + std::to_string(n);
  auto run = testing::RunCommand(
      {"/usr/bin/python3", "-c", script, Hex(plain), Hex(*ours), Hex(*oursBlocks), Hex(*oursInit), ivList, sizeList});
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  // Python decrypts what we encrypted.
  for (std::size_t n : {std::size_t{83}, plain.size(), plain.size()}) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, Hex(std::span(plain).first(n)));
  }
  // We decrypt what python encrypted, each way.
  for (const auto& iv : ivs) {
    for (std::size_t n : sizes) {
      ASSERT_TRUE(std::getline(lines, line));
      const Bytes sealed = Unhex(line);
      const Bytes want(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
      for (auto* c : {&*blocksOnly, &*initOnly, &*bySize}) {
        auto opened = c->Decrypt(sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(Hex(*opened), Hex(want)) << iv << " " << n << " " << (c == &*blocksOnly ? "blocks" : c == &*initOnly ? "init" : "by size");
        Bytes into(n, 0xEE);
        ASSERT_TRUE(c->DecryptTo(sealed, into));
        EXPECT_EQ(into, want) << iv << " " << n;
      }
    }
  }
  EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
}  // namespace ostrel::encryption
