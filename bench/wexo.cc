// Requests per second through an HTTP worker pool of 8 workers, beside the
// same requests made by plain libcurl from 8 threads (one reused easy handle
// each), both against the fake platform answering at once.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// `callers` threads share the pool, as key sessions do.
void BM_Pool(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  auto pool = ostrel::wexo::CreateHttpServicePool(Fake().URL(), "svc", "pw", kWorkers, std::chrono::seconds(10),
                                                  nullptr);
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
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK(BM_Pool)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t Discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}

void BM_PlainCurl(benchmark::State& state) {
  ostrel::wexo::GlobalInit();
  std::vector<CURL*> handles;
  for (int t = 0; t < kWorkers; ++t) handles.push_back(curl_easy_init());
  const std::string url = Fake().URL() + kPath;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
      threads.emplace_back([&, t] {
        CURL* h = handles[t];
        curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
        for (int i = t; i < kRequestsPerIteration; i += kWorkers) {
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
  for (CURL* h : handles) curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations() * kRequestsPerIteration);
}
BENCHMARK(BM_PlainCurl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
