// Requests per second through an HTTP worker pool of 8 workers from 8 and
// from 32 calling threads, beside the same requests made by plain libcurl
// from as many threads (one reused easy handle each), both against the fake
// platform answering at once.
//
// Rows: pool.8 and pool.32, the pool's requests per second as a share of
// plain libcurl's (1.00: the pool costs nothing). A fixed number of
// iterations, so that each benchmark runs (and writes its row) once.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rows.h"
#include "support/fake_vorn.h"
#include "wexo/pool.h"

namespace {

constexpr int kWorkers = 8;
constexpr int kRequestsPerIteration = 800;
const char kPath[] = "/vornservice/key/find/by/serial/1?includeCertificate=true&includeSession=true";

ostrel::testing::FakeVorn& Fake() {
  static auto* fake = [] {
    auto* f = new ostrel::testing::FakeVorn();
    f->SetDefault(ostrel::testing::FakeReply{.status = 200,
                                             .body = R"({"rc":200,"rm":"","src":"","result":{"keyId":"k1"}})",
                                             .headers = {},
                                             .delay = {},
                                             .content_type = "application/json"});
    return f;
  }();
  return *fake;
}

using Clock = std::chrono::steady_clock;

// Requests per second of the pool, by number of callers, for the rows.
std::map<int, double>& PoolRates() {
  static std::map<int, double> rates;
  return rates;
}

double Rate(benchmark::State& state, Clock::duration spent) {
  return static_cast<double>(state.iterations() * kRequestsPerIteration) / std::chrono::duration<double>(spent).count();
}

// `callers` threads share the pool, as key sessions do.
void BM_Pool(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto pool = ostrel::wexo::CreateHttpServicePool(Fake().URL(), "svc", "pw", kWorkers, std::chrono::seconds(10),
                                                  nullptr);
  auto start = Clock::now();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kRequestsPerIteration; i += callers) {
          auto reply = pool->Get(kPath);
          if (reply->Code() != 200) std::abort();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  PoolRates()[callers] = Rate(state, Clock::now() - start);
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK(BM_Pool)->Arg(8)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t Discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}

// As many threads as the pool had callers, each with its own connection.
void BM_PlainCurl(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  ostrel::wexo::GlobalInit();
  std::vector<CURL*> handles;
  for (int t = 0; t < callers; ++t) handles.push_back(curl_easy_init());
  const std::string url = Fake().URL() + kPath;
  auto start = Clock::now();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
      threads.emplace_back([&, t] {
        CURL* h = handles[t];
        curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
        for (int i = t; i < kRequestsPerIteration; i += callers) {
          std::string body;
          curl_easy_setopt(h, CURLOPT_URL, url.c_str());
          curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
          curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
          curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
          curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
          if (curl_easy_perform(h) != CURLE_OK) std::abort();
        }
        curl_slist_free_all(headers);
      });
    }
    for (auto& th : threads) th.join();
  }
  const double curlRate = Rate(state, Clock::now() - start);
  for (CURL* h : handles) curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
  const std::string row = fmt::format("pool.{}", callers);
  auto pool = PoolRates().find(callers);
  if (pool == PoolRates().end()) {
    ostrel::bench::Failed(row, "the pool was not measured");
    return;
  }
  ostrel::bench::Row(row, fmt::format("{:.0f} req/s ({} workers)", pool->second, kWorkers),
                     fmt::format("plain libcurl {} threads {:.0f} req/s", callers, curlRate), pool->second / curlRate);
}
BENCHMARK(BM_PlainCurl)->Arg(8)->Arg(32)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
