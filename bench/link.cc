// Throughput of the key link layers on 4 KiB buffers, each beside a memcpy
// of the same size measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "encryption/aes.h"
#include "framer/crc16.h"
#include "framer/hdlc.h"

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

void BM_Frame(benchmark::State& state) {
  Bytes body = Random(kSize);
  auto framer = ostrel::framer::NewHDLCFramer(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(framer.Frame(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Frame);

// Whole frames of the largest body the receiver takes (4093 bytes), fed
// byte by byte as the session does; bytes counted are the wire bytes.
void BM_Unframe(benchmark::State& state) {
  auto framer = ostrel::framer::NewHDLCFramer(kSize);
  Bytes wire = framer.Frame(Random(kSize - 3));
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (std::uint8_t b : wire) {
      auto r = framer.Unframe(b);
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

// A new cipher per payload, as the session makes one.
void BM_AESCTREncrypt(benchmark::State& state) {
  Bytes key = Random(16, 2), plain = Random(kSize);
  for (auto _ : state) {
    auto cipher = ostrel::encryption::NewAESCipher(key);
    benchmark::DoNotOptimize(cipher->Encrypt(plain));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AESCTREncrypt);

void BM_AESCTRDecrypt(benchmark::State& state) {
  Bytes key = Random(16, 2);
  Bytes sealed = *ostrel::encryption::NewAESCipher(key)->Encrypt(Random(kSize));
  for (auto _ : state) {
    auto cipher = ostrel::encryption::NewAESCipher(key);
    benchmark::DoNotOptimize(cipher->Decrypt(sealed));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_AESCTRDecrypt);

}  // namespace

BENCHMARK_MAIN();
