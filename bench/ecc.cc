// HandleMBEDCurve against the RSA-2048 signature the server makes in the
// same handshake, and SocketConnection I/O against raw send/recv on the same
// kind of socket pair. Compare the ratios within one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "capture.h"
#include "rows.h"
#include "ecc/ecc.h"
#include "session/socket_connection.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The key's parameters: a record for X25519, a bare point for P-256.
Bytes KeyParameters(bool x25519) {
  EVP_PKEY* key = x25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Bytes pub(65);
  std::size_t len = pub.size();
  if (x25519) {
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  } else {
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", pub.data(), pub.size(), &len);
  }
  EVP_PKEY_free(key);
  Bytes params(x25519 ? 4 + len : len);
  std::size_t at = 0;
  if (x25519) {
    for (std::uint8_t b : {3, 0x00, 0x1D, 0x20}) params[at++] = b;
  }
  std::copy_n(pub.begin(), len, params.begin() + static_cast<std::ptrdiff_t>(at));
  return params;
}

void BM_HandleMBEDCurve_X25519(benchmark::State& state) {
  Bytes params = KeyParameters(true);
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::ecc::HandleMBEDCurve(params));
}
BENCHMARK(BM_HandleMBEDCurve_X25519);

void BM_HandleMBEDCurve_P256(benchmark::State& state) {
  Bytes params = KeyParameters(false);
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::ecc::HandleMBEDCurve(params));
}
BENCHMARK(BM_HandleMBEDCurve_P256);

// Reference: RSA-2048 PKCS#1 v1.5 SHA-256 signature over 66 bytes.
void BM_Reference_RSA2048Sign(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048));
  Bytes msg(66, 0x41), sig(256);
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t len = sig.size();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Reference_RSA2048Sign);

constexpr std::size_t kChunk = 4096;

// One 4 KiB write and its read back on a socket pair, through SocketConnection
// with deadlines set.
void BM_SocketConnection_4KiB(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds);
  ostrel::session::SocketConnection a(fds[0], {fds[0], "b"});
  ostrel::session::SocketConnection b(fds[1], {fds[1], "a"});
  Bytes out(kChunk, 7), in(kChunk);
  for (auto _ : state) {
    (void)a.WriteAll(out, ostrel::session::DeadlineAfter(std::chrono::seconds(5)));
    std::size_t got = 0;
    while (got < kChunk) {
      auto n = b.Read(std::span(in).subspan(got), ostrel::session::DeadlineAfter(std::chrono::seconds(5)));
      if (!n) break;
      got += *n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_SocketConnection_4KiB);

// Reference: the same exchange with raw blocking send/recv.
void BM_Reference_RawSocket_4KiB(benchmark::State& state) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  Bytes out(kChunk, 7), in(kChunk);
  for (auto _ : state) {
    send(fds[0], out.data(), out.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    while (got < kChunk) {
      ssize_t n = recv(fds[1], in.data() + got, kChunk - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_Reference_RawSocket_4KiB);

}  // namespace

int main(int argc, char** argv) {
  using ostrel::bench::Failed;
  using ostrel::bench::Row;
  auto figures = ostrel::bench::RunAll(argc, argv);
  auto measured = [&](const char* name) -> const ostrel::bench::Figures* {
    auto it = figures.find(name);
    return it == figures.end() || it->second.failed || it->second.secondsPerIteration <= 0 ? nullptr : &it->second;
  };
  // Ratios: how many RSA-2048 signatures one key agreement costs, and how
  // many times slower the session's socket I/O is than raw send/recv.
  const auto* sign = measured("BM_Reference_RSA2048Sign");
  for (auto [row, name] : {std::pair{"ecc.x25519", "BM_HandleMBEDCurve_X25519"},
                           std::pair{"ecc.p256", "BM_HandleMBEDCurve_P256"}}) {
    const auto* agree = measured(name);
    if (agree == nullptr || sign == nullptr) {
      Failed(row, "not measured");
      continue;
    }
    Row(row, fmt::format("{:.0f} us per key agreement", agree->secondsPerIteration * 1e6),
        fmt::format("rsa2048 sign {:.0f} us", sign->secondsPerIteration * 1e6),
        agree->secondsPerIteration / sign->secondsPerIteration);
  }
  const auto* io = measured("BM_SocketConnection_4KiB");
  const auto* raw = measured("BM_Reference_RawSocket_4KiB");
  if (io == nullptr || raw == nullptr) {
    Failed("ecc.socket_io", "not measured");
  } else {
    Row("ecc.socket_io", fmt::format("{:.2f} us per 4 KiB write and read", io->secondsPerIteration * 1e6),
        fmt::format("raw send/recv {:.2f} us", raw->secondsPerIteration * 1e6),
        io->secondsPerIteration / raw->secondsPerIteration);
  }
  return 0;
}
