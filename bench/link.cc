// Throughput of the key link layers on 4 KiB buffers, each beside a memcpy
// of the same size measured in the same run; AES-CTR at 64 B, 512 B and
// 4 KiB beside `openssl speed -evp aes-128-ctr` on blocks of that size, also
// run here, and its two ways of setting the counter beside each other at
// sizes around where one hands over to the other.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture.h"
#include "rows.h"
#include "encryption/aes.h"
#include "framer/crc16.h"
#include "framer/hdlc.h"
#include "proto/secure.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSize = 4096;

Bytes Random(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  Bytes src = Random(kSize), dst(kSize);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kSize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memcpy);

void BM_CRC16(benchmark::State& state) {
  Bytes data = Random(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::framer::CRC16(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CRC16);

// Into a buffer kept between frames, as the session frames its replies.
void BM_Frame(benchmark::State& state) {
  Bytes body = Random(kSize);
  auto framer = ostrel::framer::NewHDLCFramer(kSize);
  Bytes out(ostrel::framer::HDCLFramer::MaxFrameSize(kSize));
  for (auto _ : state) {
    benchmark::DoNotOptimize(framer.FrameTo({body}, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Frame);

// Whole frames of the largest body the receiver takes (4093 bytes), fed a
// block at a time as the session feeds each read; bytes counted are the
// wire bytes.
void BM_Unframe(benchmark::State& state) {
  auto framer = ostrel::framer::NewHDLCFramer(kSize);
  Bytes wire = framer.Frame(Random(kSize - 3));
  std::int64_t frames = 0;
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(wire);
    while (!rest.empty()) {
      auto r = framer.UnframeBlock(rest);
      if (r.length > 0) {
        benchmark::DoNotOptimize(r.frame.data());
        ++frames;
      }
    }
  }
  if (frames != state.iterations()) state.SkipWithError("frame lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Unframe);

// What the session does per reply payload: its one cipher, a fresh IV from
// the pool, IV and ciphertext into the scratch buffer it keeps.
// `counterBlocksUpTo` forces one way of setting the counter (see aes.h).
void AESCTREncrypt(benchmark::State& state, std::size_t size, std::size_t counterBlocksUpTo) {
  Bytes key = Random(16, 2), plain = Random(size), scratch;
  auto cipher = ostrel::encryption::NewAESCipher(key, counterBlocksUpTo);
  ostrel::proto::CipherEncoder encoder(*cipher);
  for (auto _ : state) {
    auto sealed = encoder.Encode(plain, scratch);
    if (!sealed) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(sealed->data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The payload sizes of the rows against `openssl speed`, and those at which
// the two ways of setting the counter are set beside each other.
constexpr std::size_t kSpeedSizes[] = {64, 512, kSize};
constexpr std::size_t kCrossoverSizes[] = {64, 256, 512, 768, 1024, 1280, 1536, 2048, 4096};

std::string EncryptName(std::size_t size) { return fmt::format("BM_AESCTREncrypt/{}", size); }
std::string WayName(const char* way, std::size_t size) { return fmt::format("BM_AESCTREncrypt_{}/{}", way, size); }

void RegisterAES() {
  for (std::size_t size : kSpeedSizes) {
    benchmark::RegisterBenchmark(EncryptName(size).c_str(), AESCTREncrypt, size,
                                 ostrel::encryption::kCounterBlocksUpTo);
  }
  for (std::size_t size : kCrossoverSizes) {
    benchmark::RegisterBenchmark(WayName("blocks", size).c_str(), AESCTREncrypt, size, SIZE_MAX);
    benchmark::RegisterBenchmark(WayName("init", size).c_str(), AESCTREncrypt, size, std::size_t{0});
  }
}

// What the session does per received payload: the same cipher, the
// plaintext into the buffer it keeps.
void BM_AESCTRDecrypt(benchmark::State& state) {
  Bytes key = Random(16, 2), plain(kSize);
  Bytes sealed = *ostrel::encryption::NewAESCipher(key)->Encrypt(Random(kSize));
  auto cipher = ostrel::encryption::NewAESCipher(key);
  for (auto _ : state) {
    if (!cipher->DecryptTo(sealed, plain)) state.SkipWithError("decryption failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AESCTRDecrypt);


// Bytes per second of `openssl speed -evp aes-128-ctr` on blocks of `size`
// bytes; 0 when it cannot be run.
double OpenSSLSpeed(std::size_t size) {
  const std::string cmd =
      fmt::format("openssl speed -mr -seconds 2 -bytes {} -evp aes-128-ctr 2>/dev/null", size);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // "+F:<n>:AES-128-CTR:<bytes per second>"
    std::string l(line);
    if (!l.starts_with("+F:")) continue;
    rate = std::strtod(l.substr(l.rfind(':') + 1).c_str(), nullptr);
  }
  ::pclose(p);
  return rate;
}

std::string GBs(double bytesPerSecond) { return fmt::format("{:.2f} GB/s", bytesPerSecond / 1e9); }

}  // namespace

int main(int argc, char** argv) {
  using ostrel::bench::Failed;
  using ostrel::bench::Row;
  std::map<std::size_t, double> openssl;
  for (std::size_t size : kSpeedSizes) openssl[size] = OpenSSLSpeed(size);
  RegisterAES();
  auto figures = ostrel::bench::RunAll(argc, argv);
  auto rate = [&](const std::string& name) {
    auto it = figures.find(name);
    return it == figures.end() || it->second.failed ? 0.0 : it->second.bytesPerSecond;
  };
  const double memcpyRate = rate("BM_Memcpy");
  // Ratio: how many times slower than the reference (1.00 = as fast).
  auto row = [&](const std::string& name, const std::string& benchmark, double reference, const std::string& refText) {
    const double r = rate(benchmark);
    if (r <= 0 || reference <= 0) {
      Failed(name, "not measured");
      return;
    }
    Row(name, GBs(r), refText, reference / r);
  };
  const std::string memcpyText = "memcpy " + GBs(memcpyRate);
  row("link.frame", "BM_Frame", memcpyRate, memcpyText);
  row("link.unframe", "BM_Unframe", memcpyRate, memcpyText);
  row("link.crc16", "BM_CRC16", memcpyRate, memcpyText);
  for (std::size_t size : kSpeedSizes) {
    const double reference = openssl[size];
    row(size == kSize ? std::string("link.aes") : fmt::format("link.aes.{}", size), EncryptName(size), reference,
        fmt::format("openssl speed aes-128-ctr {} B {}", size, GBs(reference)));
  }
  // Below 1.00 the counter blocks pay at that size; kCounterBlocksUpTo
  // follows the last size where they do.
  for (std::size_t size : kCrossoverSizes) {
    const double init = rate(WayName("init", size));
    row(fmt::format("link.aes.blocks.{}", size), WayName("blocks", size), init,
        fmt::format("link.aes.init.{} {}", size, GBs(init)));
  }
  return 0;
}
